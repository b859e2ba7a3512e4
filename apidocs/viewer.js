// Starts the documentation viewer on the description served beside this page. Absolute
// paths, because the service answers every unknown path under /docs/ with this page.
'use strict';

Redoc.init(
  '/docs/openapi.json',
  {
    expandResponses: '200',
    jsonSampleExpandLevel: 'all',
    requiredPropsFirst: true,
    sortPropsAlphabetically: false,
    showExtensions: ['x-guard', 'x-rate-limit'],
    hideHostname: true,
    theme: {
      typography: {
        fontFamily: 'system-ui, -apple-system, "Segoe UI", Roboto, sans-serif',
        headings: { fontFamily: 'system-ui, -apple-system, "Segoe UI", Roboto, sans-serif' },
        code: { fontFamily: 'ui-monospace, SFMono-Regular, Menlo, Consolas, monospace' },
      },
    },
  },
  document.getElementById('redoc'),
);
