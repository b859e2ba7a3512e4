import assert from "node:assert/strict";
import { test } from "node:test";

import { ApiClient, type Fetcher } from "../src/api/client.ts";
import { api as makeApi, type ImportStatus } from "../src/api/endpoints.ts";
import { kNetworkError } from "../src/api/errors.ts";
import { Session } from "../src/api/session.ts";
import { kNoImportId, kUploadCut, pollDelay, progressText, skippedReasons, uploadAndWatch } from "../src/import_watch.ts";

function token(): string {
  const part = (o: object) => Buffer.from(JSON.stringify(o)).toString("base64url");
  const now = Math.floor(Date.now() / 1000);
  return `${part({ alg: "HS512" })}.${part({ sub: "u-1", username: "alice", exp: now + 3600, iat: now, refresh_token: "r" })}.c2ln`;
}

interface Seen {
  method: string;
  url: string;
  type: string | null;
  authorization: string | null;
  body: unknown;
}

// The API as a list of answers given in turn ("fail": no answer at all); every request is kept.
function fakeServer(answers: Array<{ status: number; body: string; type?: string } | "fail">) {
  const seen: Seen[] = [];
  const fetcher: Fetcher = async (url, init) => {
    const headers = (init.headers ?? {}) as Record<string, string>;
    seen.push({
      method: init.method ?? "GET",
      url,
      type: headers["Content-Type"] ?? null,
      authorization: headers["Authorization"] ?? null,
      body: init.body,
    });
    const answer = answers.shift();
    if (answer === undefined || answer === "fail") throw new TypeError("Failed to fetch");
    return new Response(answer.body, {
      status: answer.status,
      headers: { "Content-Type": answer.type ?? "text/plain; charset=utf-8" },
    });
  };
  let stored: string | null = token();
  const session = new Session(
    { get: () => stored, set: (t) => (stored = t) },
    async () => ({ ok: false, error: "no refresh here", status: 500, kind: "api" }),
    (task) => task(),
  );
  const api = makeApi(new ApiClient(fetcher, session, "/api/v1", async () => {}));
  return { api, seen };
}

const report = {
  format: "listenbrainz",
  dry_run: true,
  read: 120,
  new: 100,
  present: 15,
  stored: 0,
  skipped: {
    count: 5,
    reasons: { "too short": 3, "no artist": 1, "bad time": 1 },
    examples: [{ file: "listens.jsonl", entry: 12, reason: "too short" }],
  },
  new_artists: { count: 3, examples: ["Artist A", "Artist B"] },
  new_albums: { count: 2, examples: ["Album A"] },
  new_tracks: { count: 9, examples: ["Track A"] },
};

const noWait = async () => {};

test("an upload sends the file as it is, then reads the status until the report is there", async () => {
  const id = "7d1f0c2e-0000-4000-8000-000000000001";
  const { api, seen } = fakeServer([
    { status: 202, body: JSON.stringify({ import: id, state: "queued" }) },
    { status: 200, body: JSON.stringify({ import: id, state: "running", dry_run: true, done: 0, total: 0 }) },
    "fail",
    { status: 429, body: '{"message":"Too many requests"}' },
    { status: 429, body: '{"message":"Too many requests"}' },
    { status: 429, body: '{"message":"Too many requests"}' },
    { status: 200, body: JSON.stringify({ import: id, state: "running", dry_run: true, done: 60, total: 120 }) },
    { status: 200, body: JSON.stringify({ import: id, state: "done", dry_run: true, done: 120, total: 120, report }) },
  ]);
  const file = new Blob(["{\"listened_at\":1}\n"]);
  const states: Array<[string, number, number]> = [];
  const end = await uploadAndWatch(api, file, "", true, (s) => states.push([s.state, s.done, s.total]), () => false, noWait);

  assert.equal(seen[0].method, "POST");
  assert.equal(seen[0].url, "/api/v1/imports?dry_run=true");
  assert.equal(seen[0].type, "application/octet-stream");
  assert.equal(seen[0].body, file);
  assert.match(seen[0].authorization ?? "", /^Bearer /);
  assert.ok(seen.slice(1).every((s) => s.method === "GET" && s.url === `/api/v1/imports/${id}`));
  assert.deepEqual(states, [
    ["queued", 0, 0],
    ["running", 0, 0],
    ["running", 60, 120],
    ["done", 120, 120],
  ]);
  assert.ok(end.ok);
  assert.deepEqual((end.status as ImportStatus).report, report);
});

test("the format asked for, a real run and the file's name are in the upload's query", async () => {
  const { api, seen } = fakeServer([
    { status: 202, body: '{"import":"i-2","state":"queued"}' },
    { status: 200, body: '{"import":"i-2","state":"failed","dry_run":false,"done":0,"total":0,"error":"Not a Spotify file"}' },
  ]);
  const file = new File(["x"], "Streaming_History_Audio_2023 (1).json");
  const end = await uploadAndWatch(api, file, "spotify", false, () => {}, () => false, noWait);
  assert.equal(seen[0].url, "/api/v1/imports?format=spotify&dry_run=false&filename=Streaming_History_Audio_2023+%281%29.json");
  assert.ok(end.ok);
  assert.equal((end.status as ImportStatus).error, "Not a Spotify file");
});

test("a refused upload or status ends the watch with the server's text", async () => {
  const cases: Array<{ answers: Parameters<typeof fakeServer>[0]; expected: string }> = [
    { answers: [{ status: 409, body: '{"error":"An import is already running"}' }], expected: "An import is already running" },
    { answers: [{ status: 413, body: '{"error":"File too large"}' }], expected: "File too large" },
    { answers: [{ status: 413, body: "" }], expected: "The server answered with status 413." },
    { answers: ["fail"], expected: kUploadCut },
    {
      answers: [{ status: 202, body: '{"import":"lost"}' }, ...Array(12).fill("fail")],
      expected: kNetworkError,
    },
    { answers: [{ status: 202, body: "{}" }], expected: kNoImportId },
    {
      answers: [{ status: 202, body: '{"import":"gone"}' }, { status: 404, body: '{"error":"Import not found"}' }],
      expected: "Import not found",
    },
  ];
  for (const c of cases) {
    const { api } = fakeServer(c.answers);
    const end = await uploadAndWatch(api, new Blob(["x"]), "", true, () => {}, () => false, noWait);
    assert.deepEqual(end, { ok: false, error: c.expected }, JSON.stringify(c.answers));
  }
});

test("leaving the page stops the watch without another request", async () => {
  const { api, seen } = fakeServer([{ status: 202, body: '{"import":"i-3","state":"queued"}' }]);
  const end = await uploadAndWatch(api, new Blob(["x"]), "", true, () => {}, () => true, noWait);
  assert.deepEqual(end, { ok: false, error: "" });
  assert.equal(seen.length, 1);
});

test("the export is read as a file with the token; a refusal is the server's text", async () => {
  const lines = '{"listened_at":1700000000}\n{"listened_at":1700000100}\n';
  const { api, seen } = fakeServer([
    { status: 200, body: lines, type: "application/x-ndjson" },
    { status: 200, body: '{"error":"Failed to export"}', type: "text/plain; charset=utf-8" },
  ]);
  const file = await api.exportHistory();
  assert.ok(file.ok, JSON.stringify(file));
  assert.equal(await (file.data as Blob).text(), lines);
  assert.equal(seen[0].url, "/api/v1/export");
  assert.match(seen[0].authorization ?? "", /^Bearer /);
  const refused = await api.exportHistory();
  assert.deepEqual(refused, { ok: false, error: "Failed to export", status: 200, kind: "api" });
});

test("the report's reasons come most frequent first, and progress reads done of total", () => {
  assert.deepEqual(skippedReasons(report), [
    { reason: "too short", count: 3 },
    { reason: "bad time", count: 1 },
    { reason: "no artist", count: 1 },
  ]);
  assert.deepEqual(skippedReasons({ ...report, skipped: undefined }), []);
  const n = (v: number) => v.toLocaleString("en-GB");
  assert.equal(progressText(1204, 5000, n), "1,204 of 5,000");
  assert.equal(progressText(1204, 0, n), "1,204");
  assert.deepEqual([0, 1, 2, 3, 4, 5, 50].map(pollDelay), [500, 1000, 2000, 4000, 5000, 5000, 5000]);
});
