// End-to-end flows in headless Chromium (Debian's /usr/bin/chromium) against the real service,
// MariaDB and Redis, with fake SendGrid, Subsonic and Spotify servers on loopback. Screenshots of
// every main page at 360 px and 1280 px, light and dark, go to E2E_SCREENSHOTS.

import assert from "node:assert/strict";
import { mkdirSync, readFileSync } from "node:fs";
import { join } from "node:path";
import { after, before, test } from "node:test";

import { type Browser, type BrowserContext, chromium, type Page } from "playwright-core";

import { fakeSendGrid, fakeSpotify, fakeSubsonic } from "./fakes.ts";
import { repository, type RunningService, sql, startNameServer, startService } from "./service.ts";

const shots = process.env.E2E_SCREENSHOTS || join(repository, "build/test/e2e-screenshots");
const password = "correct horse battery";
const newPassword = "staple battery horse";

let service: RunningService;
let browser: Browser;
let sendgrid: Awaited<ReturnType<typeof fakeSendGrid>>;
let subsonic: Awaited<ReturnType<typeof fakeSubsonic>>;
let spotify: Awaited<ReturnType<typeof fakeSpotify>>;
let names: Awaited<ReturnType<typeof startNameServer>>;
let alice: BrowserContext;
let page: Page;
const problems: string[] = [];

async function newContext(): Promise<BrowserContext> {
  const context = await browser.newContext({ viewport: { width: 1280, height: 900 }, baseURL: service.url });
  context.setDefaultTimeout(15_000);
  context.on("page", watch);
  return context;
}

// Script errors and policy violations fail the run at the end.
function watch(p: Page) {
  p.on("pageerror", (error) => problems.push(`page error: ${error.message}`));
  p.on("console", (message) => {
    if (message.type() === "error" && !/Failed to load resource/.test(message.text())) {
      problems.push(`console: ${message.text()}`);
    }
  });
}

async function shoot(p: Page, name: string) {
  for (const scheme of ["light", "dark"] as const) {
    await p.emulateMedia({ colorScheme: scheme });
    for (const width of [360, 1280]) {
      await p.setViewportSize({ width, height: width === 360 ? 780 : 900 });
      await p.screenshot({ path: join(shots, `${name}-${width}-${scheme}.png`), fullPage: true });
    }
  }
  await p.emulateMedia({ colorScheme: "light" });
  await p.setViewportSize({ width: 1280, height: 900 });
}

async function logIn(p: Page, name: string, secret: string) {
  await p.goto("/login");
  await p.getByLabel("User name or e-mail").fill(name);
  await p.getByLabel("Password").fill(secret);
  await p.getByRole("button", { name: "Log in" }).click();
  await p.getByRole("heading", { name: "Your listening" }).waitFor();
}

before(async () => {
  mkdirSync(shots, { recursive: true });
  [sendgrid, subsonic, spotify, names] = await Promise.all([
    fakeSendGrid(),
    fakeSubsonic(),
    fakeSpotify("Alice on Spotify"),
    startNameServer(),
  ]);
  service = await startService({
    SENDGRID_API_KEY: "SG.fake-key",
    SENDGRID_API_URL: sendgrid.url,
    MAIL_FROM_NAME: "tunelark",
    MAIL_FROM_ADDRESS: "noreply@mail.test",
    SPOTIFY_ACCOUNTS_URL: spotify.url,
    SPOTIFY_API_URL: spotify.url,
    DNS_RESOLVER: names.address,
  });
  browser = await chromium.launch({
    executablePath: process.env.CHROMIUM || "/usr/bin/chromium",
    args: process.getuid?.() === 0 ? ["--no-sandbox"] : [],
  });
  alice = await newContext();
  page = await alice.newPage();
});

after(async () => {
  await browser?.close();
  await service?.stop();
  names?.stop();
  await Promise.all([sendgrid?.close(), subsonic?.close(), spotify?.close()]);
});

test("a visitor sees what the server is and its statistics", async () => {
  await page.goto("/");
  await page.getByRole("heading", { name: "Your music, remembered." }).waitFor();
  await page.getByText("listeners").waitFor();
  assert.equal(await page.getByRole("link", { name: "Create an account" }).count(), 1);
  const policy = await page.locator('meta[http-equiv="Content-Security-Policy"]').getAttribute("content");
  assert.match(policy ?? "", /script-src 'self';/);
  await shoot(page, "home");
  await page.goto("/login");
  await shoot(page, "login");
  await page.goto("/register");
  await page.getByLabel("User name").waitFor();
  await shoot(page, "register");
});

test("the API documentation works under its policy, and no other site can frame either site", async () => {
  await page.goto("/docs/");
  await page.locator("[data-section-id]").first().waitFor();
  // The viewer's search runs in a worker made from a blob, which the policy must allow.
  await page.getByPlaceholder("Search...").fill("login");
  await page.locator('[role="search"] li').first().waitFor();

  // A page of no origin of the service's own frames both sites; a context of its own, since the
  // refusals are console errors that the watched pages must not have.
  const outsider = await browser.newContext();
  const framer = await outsider.newPage();
  const refused: string[] = [];
  framer.on("console", (message) => {
    if (/frame-ancestors 'none'/.test(message.text())) refused.push(message.text());
  });
  await framer.setContent(`<iframe src="${service.url}/user"></iframe><iframe src="${service.url}/docs/"></iframe>`);
  while (refused.length < 2) await framer.waitForEvent("console");
  await outsider.close();
});

test("register, log in, and find the ingest token in the settings", async () => {
  await page.goto("/register");
  await page.getByLabel("User name").fill("alice");
  await page.getByLabel("E-mail (optional)").fill("alice@mail.test");
  await page.getByLabel("Password").fill(password);
  await page.getByRole("button", { name: "Create account" }).click();
  await page.getByText("User created succesfully. You may now login").waitFor();
  await page.getByLabel("User name or e-mail").fill("alice");
  await page.getByLabel("Password").fill(password);
  await page.getByRole("button", { name: "Log in" }).click();
  await page.getByText("No listens yet — here is how to connect Jellyfin").waitFor();
  await shoot(page, "dashboard-empty");

  await page.getByRole("link", { name: "Settings", exact: true }).click();
  await page.getByRole("heading", { name: "Ingest token" }).waitFor();
  const token = (await page.locator("#ingest-token").textContent()) ?? "";
  assert.match(token, /^[A-Za-z]{32}$/);
  const url = (await page.locator("#jellyfin-url").textContent()) ?? "";
  assert.equal(url, `${service.url}/api/v1/ingress/jellyfin?key=${token}`);
  assert.match((await page.locator("#jellyfin-template").textContent()) ?? "", /"Artist": "\{\{\{Artist\}\}\}"/);
});

test("a Jellyfin listen posted to the shown address appears in the listens and charts", async () => {
  const url = (await page.locator("#jellyfin-url").textContent()) ?? "";
  const body = readFileSync(join(repository, "tests/ingest/fixtures/jellyfin-playback-start.json"), "utf8");
  const answer = await fetch(url, { method: "POST", body, headers: { "Content-Type": "text/plain" } });
  assert.equal(await answer.text(), '{"message":"success"}');

  await page.getByRole("link", { name: "Dashboard", exact: true }).click();
  const recent = page.locator(".listens");
  await recent.getByRole("link", { name: "Karma Police" }).waitFor();
  await recent.getByRole("link", { name: "Radiohead" }).waitFor();
  await page.getByText("1 listen", { exact: true }).waitFor();
  const artists = page.getByRole("list", { name: "Top artists by plays" });
  await artists.getByRole("link", { name: "Radiohead" }).waitFor();
  await page.getByRole("list", { name: "Top tracks by plays" }).getByRole("link", { name: "Karma Police" }).waitFor();
  assert.equal(await artists.getByText("1 play").count(), 1);
  await shoot(page, "dashboard");
});

test("the catalogue pages, and a reload on a deep link", async () => {
  await page.locator(".listens").getByRole("link", { name: "Karma Police" }).click();
  await page.getByRole("heading", { name: "Karma Police" }).waitFor();
  await page.getByRole("list").getByRole("link", { name: "alice" }).waitFor();
  await page.getByText("4:24").waitFor();
  await shoot(page, "track");

  await page.getByRole("link", { name: "OK Computer" }).click();
  await page.getByRole("heading", { name: "OK Computer" }).waitFor();
  await shoot(page, "album");
  await page.goBack();

  await page.locator(".facts").getByRole("link", { name: "Radiohead" }).click();
  await page.getByRole("heading", { name: "Radiohead" }).waitFor();
  await page.getByText("in your top artists, with 1 play.").waitFor();
  const artistPath = new URL(page.url()).pathname;
  assert.match(artistPath, /^\/artist\/[0-9a-f-]{36}$/);
  await page.reload();
  await page.getByRole("heading", { name: "Radiohead" }).waitFor();
  await shoot(page, "artist");
});

test("the public profile shows the listen without a login", async () => {
  const visitor = await newContext();
  const p = await visitor.newPage();
  await p.goto("/profile/alice");
  await p.getByRole("heading", { name: "alice" }).waitFor();
  await p.locator(".listens").getByRole("link", { name: "Karma Police" }).waitFor();
  await p.getByRole("list", { name: "Top artists by plays" }).getByRole("link", { name: "Radiohead" }).waitFor();
  await shoot(p, "profile");
  await p.goto("/no/such/page");
  await p.getByRole("heading", { name: "Page not found" }).waitFor();
  await shoot(p, "not-found");
  await p.goto("/profile/nobody");
  await p.getByText("Nothing of nobody's listening is shown here.").waitFor();
  await visitor.close();
});

test("link and unlink a Navidrome server", async () => {
  await page.goto("/user");
  await page.getByLabel("Server address").fill(subsonic.url);
  await page.getByLabel("Navidrome user").fill("alice");
  await page.getByLabel("Navidrome password").fill("subsonic-secret");
  await page.getByRole("button", { name: "Link Navidrome" }).click();
  await page.getByText(`Linked to ${subsonic.url}`).waitFor();
  assert.deepEqual(subsonic.pings, ["alice"]);
  await shoot(page, "settings");
  await page.getByRole("button", { name: "Unlink Navidrome" }).click();
  await page.getByRole("button", { name: "Link Navidrome" }).waitFor();
});

test("an administrator sets up Spotify, and linking it comes back to /user linked", async () => {
  sql("UPDATE users SET admin = 1 WHERE username = 'alice'", service.db);
  await page.goto("/admin");
  await page.getByLabel("Client id").fill("fake-client-id");
  await page.getByLabel("Client secret").fill("fake-client-secret");
  await page.getByRole("button", { name: "Save Spotify settings" }).click();
  await page.getByText("Config updated successfully").waitFor();
  await page.getByText("A secret is stored (shown masked). Leave empty to keep it.").waitFor();
  await shoot(page, "admin");

  await page.goto("/user");
  await page.getByRole("button", { name: "Link Spotify" }).click();
  await page.waitForURL(`${service.url}/user`);
  await page.getByText("Linked as Alice on Spotify.", { exact: false }).waitFor();
  await page.getByRole("button", { name: "Unlink Spotify" }).waitFor();
});

test("an administrator closes registration and the register page says so", async () => {
  await page.goto("/admin");
  const toggle = page.getByRole("switch", { name: "Anyone may create an account" });
  await toggle.waitFor();
  assert.equal(await toggle.isChecked(), true);
  await toggle.uncheck();
  await page.getByText("Registration is closed.").waitFor();

  const visitor = await newContext();
  const p = await visitor.newPage();
  await p.goto("/register");
  await p.getByText("Registration is closed on this server.").waitFor();
  await p.goto("/");
  await p.getByRole("heading", { name: "Your music, remembered." }).waitFor();
  assert.equal(await p.getByRole("link", { name: "Create an account" }).count(), 0);
  await shoot(p, "register-closed");
  await visitor.close();
});

test("forgot password, the mailed link, a new password, and a log-in with it", async () => {
  const visitor = await newContext();
  const p = await visitor.newPage();
  await p.goto("/forgot");
  await p.getByLabel("E-mail").fill("alice@mail.test");
  await p.getByRole("button", { name: "Send the link" }).click();
  await p.getByText("Password reset email sent").waitFor();
  assert.equal(sendgrid.mails.length, 1);
  assert.equal(sendgrid.mails[0].to, "alice@mail.test");
  const link = sendgrid.mails[0].text.match(/(http:\/\/\S+\/reset\/[A-Za-z0-9]+)/)?.[1] ?? "";
  assert.ok(link.startsWith(`${service.url}/reset/`), sendgrid.mails[0].text);

  await p.goto(link);
  await p.getByLabel("New password", { exact: true }).fill(newPassword);
  await p.getByLabel("New password again").fill(newPassword);
  await shoot(p, "reset");
  await p.getByRole("button", { name: "Set the new password" }).click();
  await p.getByText("Password updated successfully! You can log in with it now.").waitFor();

  await logIn(p, "alice@mail.test", newPassword);
  await p.goto(link);
  await p.getByText("This reset link has expired or has already been used.").waitFor();
  await visitor.close();
});

test("a wrong password shows the API's own text", async () => {
  const visitor = await newContext();
  const p = await visitor.newPage();
  await p.goto("/login");
  await p.getByLabel("User name or e-mail").fill("alice");
  await p.getByLabel("Password").fill(password);
  await p.getByRole("button", { name: "Log in" }).click();
  await p.getByRole("alert").filter({ hasText: "Invalid Username or Password" }).waitFor();
  await visitor.close();
});

// Listens through the ListenBrainz protocol with the account's ingest token.
async function submitListens(ingestToken: string, body: unknown): Promise<void> {
  const answer = await fetch(`${service.url}/apis/listenbrainz/1/submit-listens`, {
    method: "POST",
    headers: { Authorization: `Token ${ingestToken}`, "Content-Type": "application/json" },
    body: JSON.stringify(body),
  });
  assert.equal(answer.status, 200, await answer.text());
}

const kMinute = 60_000;
// Four hundred days back, at noon UTC: in no calendar week, month or year of now, and inside
// the activity graph's last 24 months.
const oldNoon = new Date(Math.floor((Date.now() - 400 * 86_400_000) / 86_400_000) * 86_400_000 + 12 * 3_600_000);
const oldDay = oldNoon.toISOString().slice(0, 10);
let reader: Page;
// When the newest of the "recent" listens was played (ms since the epoch).
let newestRecent = 0;

test("a long history, page by page with the cursor, and back", async () => {
  const context = await newContext();
  reader = await context.newPage();
  await logIn(reader, "alice", newPassword);
  await reader.goto("/user");
  const ingestToken = (await reader.locator("#ingest-token").textContent()) ?? "";
  const recent = Array.from({ length: 60 }, (_, i) => ({
    listened_at: Math.floor((Date.now() - (i + 1) * 10 * kMinute) / 1000),
    track_metadata: { artist_name: "Pager Artist", track_name: `Page Track ${i}`, release_name: "Pager Album" },
  }));
  const old = Array.from({ length: 3 }, (_, i) => ({
    listened_at: Math.floor((oldNoon.getTime() - i * 10 * kMinute) / 1000),
    track_metadata: { artist_name: "Old Artist", track_name: `Old Track ${i}`, release_name: "Old Album" },
  }));
  await submitListens(ingestToken, { listen_type: "import", payload: [...recent, ...old] });
  newestRecent = recent[0].listened_at * 1000;

  // 1 Jellyfin listen, 60 recent, 3 old: pages of 25, 25 and 14.
  await reader.getByRole("link", { name: "History", exact: true }).click();
  await reader.getByRole("heading", { name: "Your listens" }).waitFor();
  const list = reader.locator(".listens");
  // The first page of the default size may be shown before the smaller one replaces it.
  await list.getByRole("link", { name: "Page Track 23", exact: true }).waitFor();
  await reader.getByLabel("Listens a page").selectOption("25");
  await reader.getByText("64 listens", { exact: true }).waitFor();
  await reader.waitForFunction(() => document.querySelectorAll(".listens .listen").length === 25);
  await list.getByRole("link", { name: "Page Track 23", exact: true }).waitFor();
  assert.equal(await list.locator(".listen").count(), 25);
  const top = reader.getByRole("navigation", { name: "History pages, top" });
  assert.equal(await top.getByRole("button", { name: "Newer" }).isDisabled(), true);
  await shoot(reader, "history");

  await top.getByRole("button", { name: "Older" }).click();
  await list.getByRole("link", { name: "Page Track 48", exact: true }).waitFor();
  assert.equal(await list.getByRole("link", { name: "Page Track 23", exact: true }).count(), 0);
  assert.match(reader.url(), /[?&]before=[0-9a-f-]{36}/);
  await top.getByRole("button", { name: "Older" }).click();
  await list.getByRole("link", { name: "Old Track 2", exact: true }).waitFor();
  assert.equal(await list.locator(".listen").count(), 14);
  assert.equal(await top.getByRole("button", { name: "Older" }).isDisabled(), true);

  await top.getByRole("button", { name: "Newer" }).click();
  await list.getByRole("link", { name: "Page Track 24", exact: true }).waitFor();
  // A reload keeps the page; with no pages known above it, it offers the newest.
  await reader.reload();
  await list.getByRole("link", { name: "Page Track 24", exact: true }).waitFor();
  await reader.getByRole("navigation", { name: "History pages, top" }).getByRole("button", { name: "Newest" }).click();
  await list.getByRole("link", { name: "Karma Police" }).waitFor();
});

test("deleting a listen asks first, removes the row, and shows a refusal", async () => {
  const list = reader.locator(".listens");
  await reader.getByRole("button", { name: /^Delete the listen of Page Track 0,/ }).click();
  await reader.getByRole("group", { name: "Confirm deletion" }).getByRole("button", { name: "Keep it" }).click();
  assert.equal(await list.getByRole("link", { name: "Page Track 0", exact: true }).count(), 1);
  // Focus goes back to the button that asked, once the confirmation has gone.
  await reader.waitForFunction(() => /^Delete the listen of Page Track 0,/.test(document.activeElement?.getAttribute("aria-label") ?? ""));

  await reader.getByRole("button", { name: /^Delete the listen of Page Track 0,/ }).click();
  await reader.getByRole("button", { name: "Delete listen" }).click();
  await reader.getByText("Deleted the listen of Page Track 0.").waitFor();
  assert.equal(await list.getByRole("link", { name: "Page Track 0", exact: true }).count(), 0);
  await reader.getByText("63 listens", { exact: true }).waitFor();
  // The next page's count already leaves it out.
  await reader.getByRole("navigation", { name: "History pages, top" }).getByRole("button", { name: "Older" }).click();
  await list.getByRole("link", { name: "Page Track 48", exact: true }).waitFor();
  await reader.getByText("63 listens", { exact: true }).waitFor();
  await reader.getByRole("navigation", { name: "History pages, top" }).getByRole("button", { name: "Newer" }).click();
  // The newer page must be shown (and its address set) before the reload, or the reload
  // brings back the older page.
  await list.getByRole("link", { name: "Page Track 1", exact: true }).waitFor();
  await reader.reload();
  await list.getByRole("link", { name: "Page Track 1", exact: true }).waitFor();
  assert.equal(await list.getByRole("link", { name: "Page Track 0", exact: true }).count(), 0);
  await reader.getByText("63 listens", { exact: true }).waitFor();

  // The server refuses: the row stays, with the reason.
  await reader.route("**/api/v1/scrobbles/*", (route) =>
    route.fulfill({ status: 200, contentType: "text/plain", body: '{"error":"Failed to delete scrobble"}' }),
  );
  await reader.getByRole("button", { name: /^Delete the listen of Page Track 1,/ }).click();
  await reader.getByRole("button", { name: "Delete listen" }).click();
  await reader.getByRole("alert").filter({ hasText: "Failed to delete scrobble" }).waitFor();
  assert.equal(await list.getByRole("link", { name: "Page Track 1", exact: true }).count(), 1);
  await reader.unroute("**/api/v1/scrobbles/*");

  // One's own history reached from the profile offers deletion too.
  await reader.goto("/profile/alice/history");
  await list.getByRole("link", { name: "Page Track 1", exact: true }).waitFor();
  assert.ok((await reader.getByRole("button", { name: /^Delete the listen of/ }).count()) > 0);
});

test("the charts follow the period picked, the albums' too", async () => {
  await reader.goto("/");
  const artists = reader.getByRole("list", { name: "Top artists by plays" });
  const albums = reader.getByRole("list", { name: "Top albums by plays" });
  await artists.getByRole("link", { name: "Old Artist" }).waitFor();
  await albums.getByRole("link", { name: "Old Album" }).waitFor();

  await reader.getByRole("button", { name: "This week" }).click();
  // The account's zone is UTC: this week began on Monday 00:00 UTC. Just after it began, the
  // recent listens (ten minutes to ten hours old) all lie in the week before.
  const now = new Date();
  const weekStart = Date.UTC(now.getUTCFullYear(), now.getUTCMonth(), now.getUTCDate() - ((now.getUTCDay() + 6) % 7));
  if (newestRecent >= weekStart) await artists.getByRole("link", { name: "Pager Artist" }).waitFor();
  await artists.getByRole("link", { name: "Old Artist" }).waitFor({ state: "detached" });
  await albums.getByRole("link", { name: "Old Album" }).waitFor({ state: "detached" });
  assert.match(reader.url(), /period=week/);
  assert.equal(await reader.getByRole("button", { name: "This week" }).getAttribute("aria-pressed"), "true");

  await reader.getByRole("button", { name: "Custom" }).click();
  await reader.getByLabel("First day").fill(oldDay);
  await reader.getByLabel("Last day").fill(oldDay);
  await reader.getByRole("button", { name: "Show period" }).click();
  await artists.getByRole("link", { name: "Old Artist" }).waitFor();
  assert.equal(await artists.getByRole("link", { name: "Pager Artist" }).count(), 0);
  assert.equal(await artists.getByText("3 plays").count(), 1);
  await shoot(reader, "dashboard-custom-period");
  // A reload keeps the period.
  await reader.reload();
  await artists.getByRole("link", { name: "Old Artist" }).waitFor();
  assert.equal(await reader.getByLabel("First day").inputValue(), oldDay);

  await reader.getByRole("button", { name: "All time" }).click();
  await artists.getByRole("link", { name: "Pager Artist" }).waitFor();
  await artists.getByRole("link", { name: "Old Artist" }).waitFor();
  await reader.getByLabel("Show", { exact: true }).selectOption("25");
  await artists.getByRole("link", { name: "Radiohead" }).waitFor();
  assert.match(reader.url(), /top=25/);
});

test("the activity graph counts the listens per day and per month", async () => {
  await reader.goto("/");
  // 60 recent listens less the deleted one, and the Jellyfin listen.
  await reader.getByRole("img", { name: "Last 30 days: 60 listens" }).waitFor();
  await reader.getByRole("button", { name: "Last 24 months" }).click();
  await reader.getByRole("img", { name: "Last 24 months: 63 listens" }).waitFor();
  assert.equal(await reader.locator(".activity-bars rect").count() >= 24, true);
});

test("now playing shows on the dashboard and on the public profile", async () => {
  await reader.goto("/user");
  const ingestToken = (await reader.locator("#ingest-token").textContent()) ?? "";
  await submitListens(ingestToken, {
    listen_type: "playing_now",
    payload: [{ track_metadata: { artist_name: "Nina Simone", track_name: "Feeling Good", release_name: "I Put a Spell on You" } }],
  });
  await reader.goto("/");
  const line = reader.locator(".now-playing");
  await line.getByText("Feeling Good").waitFor();
  assert.match((await line.textContent()) ?? "", /Playing now Feeling Good by Nina Simone/);
  await shoot(reader, "dashboard-playing");

  const visitor = await newContext();
  const p = await visitor.newPage();
  await p.goto("/profile/alice");
  await p.locator(".now-playing").getByText("Feeling Good").waitFor();
  await visitor.close();
});

test("an artist's and an album's pages list their albums and tracks with plays", async () => {
  await reader.goto("/");
  await reader.getByRole("button", { name: "All time" }).click();
  await reader.getByRole("list", { name: "Top artists by plays" }).getByRole("link", { name: "Old Artist" }).click();
  await reader.getByRole("heading", { name: "Old Artist" }).waitFor();
  const albums = reader.locator("section", { has: reader.getByRole("heading", { name: "Albums" }) });
  await albums.getByRole("link", { name: "Old Album" }).waitFor();
  assert.deepEqual(await albums.locator("tbody tr").first().locator("td").allTextContents(), ["Old Album", "3", "3"]);
  const tracks = reader.locator("section", { has: reader.getByRole("heading", { name: "Tracks" }) });
  assert.equal(await tracks.locator("tbody tr").count(), 3);
  await reader.locator("section", { has: reader.getByRole("heading", { name: "Top listeners" }) }).getByRole("link", { name: "alice" }).waitFor();
  await shoot(reader, "artist-lists");

  await albums.getByRole("link", { name: "Old Album" }).click();
  await reader.getByRole("heading", { name: "Old Album" }).waitFor();
  const albumTracks = reader.locator("section", { has: reader.getByRole("heading", { name: "Tracks" }) });
  await albumTracks.getByRole("link", { name: "Old Track 0" }).waitFor();
  assert.equal(await albumTracks.locator("tbody tr").count(), 3);
});

test("private listens, set in the settings at 360 px: others see the profile as a missing account's", async () => {
  await reader.setViewportSize({ width: 360, height: 780 });
  await reader.goto("/user");
  const choices = reader.getByRole("group", { name: "Who sees your listens" });
  assert.equal(await choices.getByRole("radio", { name: "Everyone" }).isChecked(), true);
  await choices.getByRole("radio", { name: "Only you" }).check();
  await reader.getByText("Your listens are private now.").waitFor();
  // Nothing runs off the side of a narrow screen.
  assert.equal(await reader.evaluate(() => document.documentElement.scrollWidth <= window.innerWidth), true);
  await reader.reload();
  assert.equal(await reader.getByRole("radio", { name: "Only you" }).isChecked(), true);
  await shoot(reader, "settings-private");

  const visitor = await newContext();
  const p = await visitor.newPage();
  for (const name of ["alice", "nobody"]) {
    await p.goto(`/profile/${name}`);
    await p.getByRole("heading", { name }).waitFor();
    await p.getByText(`Nothing of ${name}'s listening is shown here.`).waitFor();
  }
  await visitor.close();

  // The owner still sees everything, on the profile and the dashboard.
  await reader.goto("/profile/alice");
  await reader.getByRole("list", { name: "Top artists by plays" }).getByRole("link", { name: "Pager Artist" }).waitFor();
  await reader.locator(".now-playing").getByText("Feeling Good").waitFor();
  await reader.goto("/");
  await reader.getByRole("list", { name: "Top artists by plays" }).getByRole("link", { name: "Pager Artist" }).waitFor();

  await reader.goto("/user");
  await reader.getByRole("radio", { name: "Everyone" }).check();
  await reader.getByText("Your listens are public now.").waitFor();
});

// The import routes answer through page.route here: the page is held to the routes' agreed
// shapes, whichever build of the service runs.
test("import: a dry run's progress and report, then the import for real; and the export download", async () => {
  const uploads: Array<{ url: string; body: string; type: string }> = [];
  const statuses: Record<string, string[]> = {};
  const report = (dryRun: boolean) => ({
    format: "listenbrainz",
    dry_run: dryRun,
    read: 120,
    new: 100,
    present: 15,
    stored: dryRun ? 0 : 100,
    skipped: { count: 5, reasons: { "too short": 3, "no artist": 1, "bad time": 1 }, examples: [{ file: "listens.jsonl", entry: 12, reason: "too short" }] },
    new_artists: { count: 3, examples: ["Artist A", "Artist B"] },
    new_albums: { count: 2, examples: ["Album A"] },
    new_tracks: { count: 9, examples: ["Track A"] },
  });
  await reader.route("**/api/v1/imports**", async (route) => {
    const request = route.request();
    if (request.method() === "POST") {
      const id = `00000000-0000-4000-8000-00000000000${uploads.length + 1}`;
      uploads.push({ url: request.url(), body: request.postData() ?? "", type: (await request.allHeaders())["content-type"] ?? "" });
      const dryRun = request.url().includes("dry_run=true");
      statuses[id] = [
        JSON.stringify({ import: id, state: "running", dry_run: dryRun, done: 60, total: 120 }),
        JSON.stringify({ import: id, state: "done", dry_run: dryRun, done: 120, total: 120, report: report(dryRun) }),
      ];
      return route.fulfill({ status: 202, contentType: "text/plain", body: JSON.stringify({ import: id, state: "queued" }) });
    }
    const id = new URL(request.url()).pathname.split("/").pop() ?? "";
    const queue = statuses[id] ?? [];
    const body = queue.length > 1 ? queue.shift()! : (queue[0] ?? '{"error":"Import not found"}');
    return route.fulfill({ status: queue.length ? 200 : 404, contentType: "text/plain", body });
  });
  const file = '{"listened_at":1700000000,"track_metadata":{"artist_name":"A","track_name":"T"}}\n';

  await reader.getByRole("link", { name: "Import / export" }).click();
  await reader.getByRole("heading", { name: "Import / export" }).waitFor();
  await reader.getByLabel("File", { exact: true }).setInputFiles({ name: "listens.jsonl", mimeType: "application/json", buffer: Buffer.from(file) });
  assert.equal(await reader.getByLabel("Dry run: check the file and report, store nothing").isChecked(), true);
  await reader.getByRole("button", { name: "Upload" }).click();
  await reader.getByText("Dry run finished: nothing was stored.").waitFor();
  await reader.getByRole("heading", { name: "What an import would do" }).waitFor();
  await reader.getByText("too short: 3").waitFor();
  await reader.getByRole("table", { name: "Examples of skipped entries" }).getByText("listens.jsonl").waitFor();
  await reader.getByText("e.g. Artist A, Artist B").waitFor();
  assert.equal(uploads.length, 1);
  assert.match(uploads[0].url, /\/api\/v1\/imports\?dry_run=true&filename=listens\.jsonl$/);
  assert.equal(uploads[0].body, file);
  assert.equal(uploads[0].type, "application/octet-stream");
  await shoot(reader, "import-dry-run");

  await reader.getByRole("button", { name: "Import for real" }).click();
  await reader.getByText("Import finished.").waitFor();
  await reader.getByRole("heading", { name: "What the import did" }).waitFor();
  assert.match(uploads[1].url, /\/api\/v1\/imports\?format=listenbrainz&dry_run=false&filename=listens\.jsonl$/);
  assert.equal(await reader.getByRole("button", { name: "Import for real" }).count(), 0);

  // A refusal is shown as the server words it.
  await reader.unroute("**/api/v1/imports**");
  await reader.route("**/api/v1/imports**", (route) =>
    route.fulfill({ status: 409, contentType: "text/plain", body: '{"error":"An import is already running"}' }),
  );
  await reader.getByRole("button", { name: "Upload" }).click();
  await reader.getByRole("alert").filter({ hasText: "An import is already running" }).waitFor();
  await reader.unroute("**/api/v1/imports**");

  const exported = '{"listened_at":1700000000}\n{"listened_at":1700000100}\n';
  let authorization = "";
  await reader.route("**/api/v1/export", async (route) => {
    authorization = (await route.request().allHeaders())["authorization"] ?? "";
    return route.fulfill({ status: 200, contentType: "application/x-ndjson", body: exported });
  });
  const [download] = await Promise.all([
    reader.waitForEvent("download"),
    reader.getByRole("button", { name: "Download my history" }).click(),
  ]);
  assert.equal(download.suggestedFilename(), "tunelark-export.jsonl");
  assert.equal(readFileSync((await download.path()) ?? "", "utf8"), exported);
  assert.match(authorization, /^Bearer /);
  await reader.unroute("**/api/v1/export");
});

// The same page against the service's own import and export routes, where the build has them.
test("import against the service: a dry run, the import for real, and the export holds it", async (t) => {
  const probe = await reader.request.post(`${service.url}/api/v1/imports`, { data: "" });
  if (probe.status() === 404 && (await probe.text()).startsWith("404 page not found")) {
    t.skip("this build of the service has no import routes");
    return;
  }
  const at = Math.floor(Date.now() / 1000) - 86_400;
  const lines = Array.from({ length: 4 }, (_, i) =>
    JSON.stringify({
      listened_at: at + i * 600,
      track_metadata: { artist_name: "Imported Artist", track_name: `Imported Track ${i}`, release_name: "Imported Album" },
    }),
  );
  await reader.goto("/import");
  await reader.getByLabel("File", { exact: true }).setInputFiles({
    name: "listens.jsonl",
    mimeType: "application/json",
    buffer: Buffer.from(lines.join("\n") + "\n"),
  });
  await reader.getByLabel("Format").selectOption("listenbrainz");
  await reader.getByRole("button", { name: "Upload" }).click();
  await reader.getByText("Dry run finished: nothing was stored.").waitFor({ timeout: 60_000 });
  const figure = (label: string) => reader.locator(".import-report .stat", { hasText: new RegExp(`^${label}`) }).locator("dd");
  assert.equal(await figure("Read").textContent(), "4");
  assert.equal(await figure("New").textContent(), "4");
  await reader.getByRole("button", { name: "Import for real" }).click();
  await reader.getByText("Import finished.").waitFor({ timeout: 60_000 });
  assert.equal(await figure("Stored").textContent(), "4");

  const [download] = await Promise.all([
    reader.waitForEvent("download"),
    reader.getByRole("button", { name: "Download my history" }).click(),
  ]);
  const exported = readFileSync((await download.path()) ?? "", "utf8");
  for (let i = 0; i < 4; i++) assert.match(exported, new RegExp(`"track_name":"Imported Track ${i}"`));

  // A day old, the imported listens come after the earlier tests' listens: one long page holds all.
  await reader.goto("/history?limit=250");
  await reader.locator(".listens").getByRole("link", { name: "Imported Track 3" }).waitFor();
});

test("no script error and no policy violation on any page", () => {
  assert.deepEqual(problems, []);
});
