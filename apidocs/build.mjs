// Checks openapi.yaml and writes the documentation the service serves under /docs/ into
// ../docs (or the folder given as the first argument): the page, its start script, the
// viewer bundle and the description as JSON and YAML.
//
// Each file is written beside its final name and then renamed over it, so a service that
// serves the folder while this runs sees either the old file or the new one, never half of
// one. Only the files named here are touched; the folder's .gitignore stays.
import { mkdir, readFile, rename, writeFile, copyFile, rm } from 'node:fs/promises';
import { createRequire } from 'node:module';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

import { bundleFromString, createConfig, lintFromString } from '@redocly/openapi-core';

const here = path.dirname(fileURLToPath(import.meta.url));
const out = path.resolve(process.argv[2] ?? path.join(here, '..', 'docs'));
const require = createRequire(import.meta.url);

// The recommended rules, plus a check of every example against its schema. Off: rules that
// ask for what this API does not have (a licence, a server per deployment, a 4xx answer on
// /serverinfo, which has neither limiter nor guard), and the one against /tracks/top/{uuid}
// beside /tracks/{uuid}/top, which the route table's order tells apart.
const config = await createConfig({
  extends: ['recommended'],
  rules: {
    'info-license': 'off',
    'info-license-url': 'off',
    'no-server-example.com': 'off',
    'operation-4xx-response': 'off',
    'no-ambiguous-paths': 'off',
    'no-invalid-media-type-examples': { severity: 'error', allowAdditionalProperties: false },
    'no-unused-components': 'error',
  },
});

const sourcePath = path.join(here, 'openapi.yaml');
const source = await readFile(sourcePath, 'utf8');

// A YAML syntax error is thrown with the whole source attached; its message says enough.
/**
 * @template T
 * @param {() => Promise<T>} work
 * @returns {Promise<T>}
 */
async function orExit(work) {
  try {
    return await work();
  } catch (error) {
    console.error(`apidocs: ${error instanceof Error ? error.message : error}`);
    process.exit(1);
  }
}

const problems = await orExit(() => lintFromString({ source, absoluteRef: sourcePath, config }));
for (const problem of problems) {
  const where = problem.location?.[0]?.pointer ?? '';
  console.error(`apidocs: ${problem.severity}: ${problem.message} (${problem.ruleId}) at ${where}`);
}
if (problems.some((problem) => problem.severity === 'error')) {
  console.error('apidocs: openapi.yaml has errors; docs/ is unchanged');
  process.exit(1);
}

const { bundle } = await orExit(() =>
  bundleFromString({ source, absoluteRef: sourcePath, config }),
);
const document = JSON.stringify(bundle.parsed, null, 2) + '\n';

await mkdir(out, { recursive: true });

/**
 * @param {string} name
 * @param {(to: string) => Promise<void>} write
 */
async function put(name, write) {
  const target = path.join(out, name);
  const partial = `${target}.partial`;
  try {
    await write(partial);
    await rename(partial, target);
  } catch (error) {
    await rm(partial, { force: true });
    throw error;
  }
}

// The viewer's attribution shows a logo from the vendor's CDN. The page's policy would block
// it anyway; an empty picture instead keeps the browser from trying (the viewer drops a
// picture that fails to load). An upgrade that moves the logo fails here, to be looked at.
const kForeignLogo = '"https://cdn.redoc.ly/redoc/logo-mini.svg"';
const viewer = await readFile(require.resolve('redoc/bundles/redoc.standalone.js'), 'utf8');
if (viewer.split(kForeignLogo).length !== 2) {
  console.error(`apidocs: the viewer bundle no longer holds ${kForeignLogo} exactly once`);
  process.exit(1);
}
await put('redoc.standalone.js', (to) => writeFile(to, viewer.replace(kForeignLogo, '"data:,"')));
await put('openapi.json', (to) => writeFile(to, document));
await put('openapi.yaml', (to) => copyFile(sourcePath, to));
await put('viewer.js', (to) => copyFile(path.join(here, 'viewer.js'), to));
// The page last: once it is there, everything it refers to is.
await put('index.html', (to) => copyFile(path.join(here, 'index.html'), to));
