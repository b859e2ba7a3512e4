// Drives headless Chromium against a running service and times the dashboard: from the start
// of the navigation to the first listens in the page. Run by bench/frontend, which starts the
// service and fills its database; this file only measures.
//
//   node bench/frontend-first-listens.mjs URL USERNAME PASSWORD RUNS
//
// It logs in once through the login form and keeps the session (the token in localStorage).
// A cold run then opens the dashboard in a new browser context with that session: an empty
// HTTP cache and new connections, as after a browser restart. A warm run reloads the open
// dashboard: the app's files come from the cache, the API calls go out again.
// Prints one line per run and a JSON summary on the last line.

import { createRequire } from "node:module";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";

// playwright-core comes from the front-end's own packages (frontend/node_modules).
const root = join(dirname(fileURLToPath(import.meta.url)), "..");
const { chromium } = createRequire(join(root, "frontend/package.json"))("playwright-core");

const [url, username, password, runsText] = process.argv.slice(2);
const runs = Number(runsText);
if (!url || !username || !password || !Number.isInteger(runs) || runs < 1) {
  console.error("usage: frontend-first-listens.mjs URL USERNAME PASSWORD RUNS");
  process.exit(2);
}

// Runs in the page before its own scripts. The observer's callback runs right after the DOM
// change that adds the first listen; the animation frame after it is the one that paints it.
const probe = () => {
  const seen = { inserted: null, painted: null, failed: null };
  window.__firstListens = seen;
  const observer = new MutationObserver(() => {
    if (seen.inserted !== null) return;
    if (document.querySelector("ol.listens li.listen")) {
      seen.inserted = performance.now();
      observer.disconnect();
      requestAnimationFrame(() => {
        seen.painted = performance.now();
      });
      return;
    }
    const notice = document.querySelector(".recent .notice, .recent .empty");
    if (notice) seen.failed = notice.textContent;
  });
  observer.observe(document, { childList: true, subtree: true, characterData: true });
};

// Times of the navigation's parts, all in ms since its start (the page's time origin).
async function measure(page) {
  await page.waitForFunction(
    () => {
      const seen = window.__firstListens;
      return seen && (seen.painted !== null || seen.failed !== null);
    },
    null,
    { timeout: 300_000, polling: 50 },
  );
  return page.evaluate(() => {
    const seen = window.__firstListens;
    const navigation = performance.getEntriesByType("navigation")[0];
    const resources = performance.getEntriesByType("resource");
    const find = (pattern) => resources.find((r) => pattern.test(new URL(r.name).pathname));
    const end = (pattern) => find(pattern)?.responseEnd ?? null;
    const history = /^\/api\/v1\/user\/[^/]+\/scrobbles$/;
    return {
      failed: seen.failed,
      count: document.querySelectorAll("ol.listens li.listen").length,
      document: navigation ? navigation.responseEnd : null,
      script: end(/^\/assets\/main-[^/]+\.js$/),
      asked: find(history)?.startTime ?? null,
      history: end(history),
      inserted: seen.inserted,
      painted: seen.painted,
    };
  });
}

function check(result, label) {
  if (result.failed !== null || result.painted === null) {
    throw new Error(`${label}: the dashboard showed no listens: ${result.failed}`);
  }
  const ms = (v) => (v === null ? "   -" : v.toFixed(0).padStart(4));
  console.log(
    `${label}: document ${ms(result.document)}  script ${ms(result.script)}  ` +
      `history asked ${ms(result.asked)} received ${ms(result.history)}  in page ${ms(result.inserted)}  painted ${ms(result.painted)} ms` +
      `  (${result.count} listens)`,
  );
  return result.painted;
}

const browser = await chromium.launch({
  executablePath: process.env.CHROMIUM || "/usr/bin/chromium",
  args: process.getuid?.() === 0 ? ["--no-sandbox"] : [],
});
try {
  const options = { viewport: { width: 1280, height: 900 }, baseURL: url };
  const login = await browser.newContext(options);
  const page = await login.newPage();
  page.setDefaultTimeout(60_000);
  await page.goto("/login");
  await page.getByLabel("User name or e-mail").fill(username);
  await page.getByLabel("Password").fill(password);
  await page.getByRole("button", { name: "Log in" }).click();
  await page.getByRole("heading", { name: "Your listening" }).waitFor();
  await page.locator("ol.listens li.listen").first().waitFor({ timeout: 300_000 });
  const storageState = await login.storageState();
  await login.close();

  const cold = [];
  for (let run = 1; run <= runs; run++) {
    const context = await browser.newContext({ ...options, storageState });
    await context.addInitScript(probe);
    const p = await context.newPage();
    await p.goto("/", { waitUntil: "commit" });
    cold.push(check(await measure(p), `cold ${run}`));
    await context.close();
  }

  const warm = [];
  const context = await browser.newContext({ ...options, storageState });
  await context.addInitScript(probe);
  const p = await context.newPage();
  await p.goto("/", { waitUntil: "commit" });
  await measure(p);
  for (let run = 1; run <= runs; run++) {
    // The light rate limiter allows ten requests a second per connection; the dashboard makes
    // three API calls, so a pause keeps a reload from being answered 429.
    await new Promise((r) => setTimeout(r, 1000));
    await p.reload({ waitUntil: "commit" });
    warm.push(check(await measure(p), `warm ${run}`));
  }
  await context.close();
  console.log(JSON.stringify({ cold, warm }));
} finally {
  await browser.close();
}
