import assert from "node:assert/strict";
import { test } from "node:test";

import { ApiClient, type Fetcher } from "../src/api/client.ts";
import { kNetworkError, kSessionEnded, resultFromAnswer } from "../src/api/errors.ts";
import { type ExclusiveRunner, Session, type TokenStorage } from "../src/api/session.ts";

const kNow = 1_700_000_000;

function base64Url(text: string): string {
  return Buffer.from(text).toString("base64").replace(/\+/g, "-").replace(/\//g, "_").replace(/=+$/, "");
}

function makeToken(refreshToken: string, exp: number, iat = exp - 86_400): string {
  const header = base64Url(JSON.stringify({ alg: "HS512", typ: "JWT" }));
  const claims = base64Url(
    JSON.stringify({
      sub: "0b6f0a9e-1111-4c3e-9d7a-1e1e1e1e1e1e",
      username: "alice",
      email: "",
      admin: false,
      mod: false,
      iat,
      exp,
      refresh_token: refreshToken,
      refresh_exp: iat + 604_800,
    }),
  );
  return `${header}.${claims}.c2lnbmF0dXJl`;
}

function memoryStorage(token: string | null): TokenStorage & { value: string | null } {
  return {
    value: token,
    get() {
      return this.value;
    },
    set(next) {
      this.value = next;
    },
  };
}

const direct: ExclusiveRunner = (task) => task();

interface Call {
  url: string;
  authorization: string | null;
  body: string | undefined;
}

// A fake API: `answer` decides each reply; every request is recorded.
function fakeApi(answer: (call: Call) => { status: number; body: string } | "fail") {
  const calls: Call[] = [];
  const fetcher: Fetcher = async (url, init) => {
    const headers = (init.headers ?? {}) as Record<string, string>;
    const call = { url, authorization: headers["Authorization"] ?? null, body: init.body as string | undefined };
    calls.push(call);
    await new Promise((resolve) => setTimeout(resolve, 5));
    const reply = answer(call);
    if (reply === "fail") throw new TypeError("Failed to fetch");
    return new Response(reply.body, { status: reply.status });
  };
  return { calls, fetcher };
}

function setUp(token: string | null, answer: Parameters<typeof fakeApi>[0]) {
  const storage = memoryStorage(token);
  const api = fakeApi(answer);
  let signedOut: string | null | undefined;
  const session: Session = new Session(
    storage,
    (refresh) => new ApiClient(api.fetcher, session).open<{ token?: unknown }>("POST", "/refresh", { token: refresh }),
    direct,
    () => kNow,
  );
  session.subscribe((reason) => {
    if (storage.value === null) signedOut = reason;
  });
  const client = new ApiClient(api.fetcher, session, "/api/v1", async () => {});
  return { storage, api, session, client, signedOut: () => signedOut };
}

test("answers map to data or to the API's own text", () => {
  const cases: Array<{ status: number; body: string; expected: unknown }> = [
    { status: 200, body: '{"message":"success"}', expected: { ok: true, data: { message: "success" } } },
    { status: 200, body: '{"error":"Invalid Username or Password"}', expected: "Invalid Username or Password" },
    { status: 400, body: '{"error":"Invalid JSON"}', expected: "Invalid JSON" },
    { status: 401, body: '{"error":"User is not admin"}\n', expected: "User is not admin" },
    { status: 401, body: "", expected: kSessionEnded },
    { status: 429, body: '{"message":"Too many requests"}', expected: "Too many requests" },
    { status: 404, body: "404 page not found\n", expected: "404 page not found" },
    { status: 405, body: "", expected: "The server answered with status 405." },
    { status: 502, body: "<html><body>Bad gateway</body></html>", expected: "The server answered with status 502." },
    { status: 500, body: '{"error":""}', expected: "The server answered with status 500." },
    { status: 200, body: '{"error":{"nested":1}}', expected: { ok: true, data: { error: { nested: 1 } } } },
    { status: 200, body: "not json", expected: "The server sent an answer this page cannot read." },
    { status: 200, body: "", expected: "The server sent an answer this page cannot read." },
  ];
  for (const c of cases) {
    const result = resultFromAnswer(c.status, c.body);
    const got = result.ok ? result : result.error;
    assert.deepEqual(got, c.expected, `${c.status} ${JSON.stringify(c.body)}`);
    if (!result.ok) assert.doesNotMatch(result.error, /undefined|null|\[object/);
  }
});

test("an unreachable server is a network error, not a sign-out", async () => {
  const t = setUp(makeToken("r1", kNow + 3600), () => "fail");
  const result = await t.client.authed("GET", "/user");
  assert.deepEqual(result, { ok: false, error: kNetworkError, status: 0, kind: "network" });
  assert.notEqual(t.storage.value, null);
});

test("concurrent calls with an expiring token share one renewal", async () => {
  const renewed = makeToken("r2", kNow + 86_400);
  const t = setUp(makeToken("r1", kNow + 30), (call) =>
    call.url.endsWith("/refresh") ? { status: 200, body: JSON.stringify({ token: renewed }) } : { status: 200, body: "{}" },
  );
  const results = await Promise.all(Array.from({ length: 8 }, () => t.client.authed("GET", "/user")));
  assert.ok(results.every((r) => r.ok));
  const refreshes = t.api.calls.filter((c) => c.url.endsWith("/refresh"));
  assert.equal(refreshes.length, 1);
  assert.equal(refreshes[0].body, '{"token":"r1"}');
  const reads = t.api.calls.filter((c) => c.url.endsWith("/user"));
  assert.equal(reads.length, 8);
  assert.ok(reads.every((c) => c.authorization === `Bearer ${renewed}`));
  assert.equal(t.storage.value, renewed);
});

test("a renewal finished by another tab is used instead of spending the refresh token again", async () => {
  const stale = makeToken("r1", kNow + 30);
  const renewedElsewhere = makeToken("r2", kNow + 86_400);
  const storage = memoryStorage(stale);
  const api = fakeApi(() => ({ status: 200, body: "{}" }));
  let refreshes = 0;
  // The lock is held by the other tab, which stores its renewed token before letting go.
  const otherTabFirst: ExclusiveRunner = async (task) => {
    storage.set(renewedElsewhere);
    return task();
  };
  const session = new Session(
    storage,
    async () => {
      refreshes++;
      return { ok: false, error: "Invalid refresh token", status: 200, kind: "api" };
    },
    otherTabFirst,
    () => kNow,
  );
  const result = await new ApiClient(api.fetcher, session).authed("GET", "/user");
  assert.ok(result.ok);
  assert.equal(refreshes, 0);
  assert.equal(api.calls[0].authorization, `Bearer ${renewedElsewhere}`);
});

test("a refused refresh signs out once, and every waiting call reports it", async () => {
  const t = setUp(makeToken("r1", kNow + 10), (call) =>
    call.url.endsWith("/refresh") ? { status: 200, body: '{"error":"Invalid refresh token"}' } : { status: 200, body: "{}" },
  );
  const results = await Promise.all(Array.from({ length: 3 }, () => t.client.authed("GET", "/user")));
  for (const r of results) assert.deepEqual(r, { ok: false, error: kSessionEnded, status: 401, kind: "auth" });
  assert.equal(t.api.calls.filter((c) => c.url.endsWith("/refresh")).length, 1);
  assert.equal(t.api.calls.filter((c) => c.url.endsWith("/user")).length, 0);
  assert.equal(t.storage.value, null);
  assert.equal(t.signedOut(), kSessionEnded);
});

test("a server failure during renewal keeps the session for the next try", async () => {
  const t = setUp(makeToken("r1", kNow + 10), (call) =>
    call.url.endsWith("/refresh") ? { status: 200, body: '{"error":"Failed to refresh Token"}' } : { status: 200, body: "{}" },
  );
  const result = await t.client.authed("GET", "/user");
  assert.deepEqual(result, { ok: false, error: "Failed to refresh Token", status: 200, kind: "api" });
  assert.notEqual(t.storage.value, null);
});

test("a token the server refuses is renewed once and the call repeated", async () => {
  const first = makeToken("r1", kNow + 3600);
  const renewed = makeToken("r2", kNow + 86_400);
  const cases = [
    { name: "accepted after renewal", secondAnswer: { status: 200, body: '{"uuid":"x"}' }, expectOk: true, storedAfter: renewed },
    { name: "refused again", secondAnswer: { status: 401, body: '{"error":"Invalid JWT Token"}\n' }, expectOk: false, storedAfter: null },
  ];
  for (const c of cases) {
    let reads = 0;
    const t = setUp(first, (call) => {
      if (call.url.endsWith("/refresh")) return { status: 200, body: JSON.stringify({ token: renewed }) };
      reads++;
      return reads === 1 ? { status: 401, body: '{"error":"Invalid JWT Token"}\n' } : c.secondAnswer;
    });
    const result = await t.client.authed("GET", "/user");
    assert.equal(result.ok, c.expectOk, c.name);
    if (!result.ok) assert.equal(result.error, kSessionEnded, c.name);
    assert.equal(reads, 2, c.name);
    assert.equal(t.storage.value, c.storedAfter, c.name);
  }
});

test("a refusal other than the token's is shown as it is, without renewal", async () => {
  const t = setUp(makeToken("r1", kNow + 3600), (call) =>
    call.url.endsWith("/refresh") ? { status: 500, body: "" } : { status: 401, body: '{"error":"User is not admin"}\n' },
  );
  const result = await t.client.authed("GET", "/config");
  assert.deepEqual(result, { ok: false, error: "User is not admin", status: 401, kind: "auth" });
  assert.equal(t.api.calls.length, 1);
  assert.notEqual(t.storage.value, null);
});

test("without a stored session no request is sent", async () => {
  const cases = [null, "not-a-token", `${base64Url("{}")}.${base64Url('{"sub":""}')}.x`];
  for (const stored of cases) {
    const t = setUp(stored, () => ({ status: 200, body: "{}" }));
    const result = await t.client.authed("GET", "/user");
    assert.equal(result.ok, false, String(stored));
    assert.equal(t.api.calls.length, 0, String(stored));
  }
});

test("a request the limiter refuses is sent again after a pause, twice at most", async () => {
  const cases = [
    { refusals: 1, expectOk: true, sent: 2 },
    { refusals: 2, expectOk: true, sent: 3 },
    { refusals: 5, expectOk: false, sent: 3 },
  ];
  for (const c of cases) {
    let sent = 0;
    const api = fakeApi(() => (++sent <= c.refusals ? { status: 429, body: '{"message":"Too many requests"}' } : { status: 200, body: "{}" }));
    const waits: number[] = [];
    const session = new Session(memoryStorage(null), async () => ({ ok: false, error: "x", status: 0, kind: "network" }), direct);
    const client = new ApiClient(api.fetcher, session, "/api/v1", async (ms) => {
      waits.push(ms);
    });
    const result = await client.open("POST", "/resetpassword", { token: "t" });
    assert.equal(result.ok, c.expectOk, String(c.refusals));
    if (!result.ok) assert.equal(result.error, "Too many requests");
    assert.equal(sent, c.sent, String(c.refusals));
    assert.deepEqual(waits, Array(c.sent - 1).fill(4000));
  }
});
