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
  await p.getByText("Invalid Username").waitFor();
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

test("no script error and no policy violation on any page", () => {
  assert.deepEqual(problems, []);
});
