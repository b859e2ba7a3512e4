// The npm "listenbrainz" client against the real service: a listen sent, resent, read back.
import assert from "node:assert/strict";
import { after, before, test } from "node:test";

import lb from "listenbrainz";

import { playingNow, startService } from "./service.mjs";

let service;
before(async () => (service = await startService()));
after(async () => service?.stop());

test("the listenbrainz client stores a listen once and reads it back", async () => {
  const client = new lb.Client(service.token, `${service.url}/apis/listenbrainz/`);
  const listenedAt = Math.floor(Date.now() / 1000) - 300;
  const listen = {
    listened_at: listenedAt,
    track_metadata: { artist_name: "Portishead", track_name: "Roads", release_name: "Dummy", additional_info: { duration_ms: 305000 } },
  };
  await client.submitListen({ listen_type: "playing_now", payload: [{ track_metadata: listen.track_metadata }] });
  assert.equal((await playingNow(service))?.track_name, "Roads");

  assert.deepEqual(await client.submitListen({ listen_type: "single", payload: [listen] }), { status: 200 });
  // A retry of the same listen.
  assert.deepEqual(await client.submitListen({ listen_type: "import", payload: [listen] }), { status: 200 });
  assert.deepEqual(service.listens(), [{ at: listenedAt, source: "listenbrainz", artist: "Portishead", album: "Dummy", track: "Roads" }]);

  const read = await client.getUserListens("alice");
  assert.equal(read.data.count, 1);
  assert.equal(read.data.listens[0].track_name, "Roads");
  assert.equal(read.data.listens[0].artist_name, "Portishead");
  assert.ok(read.rate_limit.limit > 0);
  assert.ok(Number.isInteger(read.rate_limit.remaining));

  await assert.rejects(
    new lb.Client("wrong", `${service.url}/apis/listenbrainz/`).submitListen({ listen_type: "single", payload: [listen] }),
    (thrown) => thrown === JSON.stringify({ code: 401, error: "Invalid authorization token." }),
  );
});

test("the listenbrainz client given the server's bare address stores its listen", async () => {
  const client = new lb.Client(service.token, `${service.url}/`);
  const listenedAt = Math.floor(Date.now() / 1000) - 1200;
  const listen = { listened_at: listenedAt, track_metadata: { artist_name: "Portishead", track_name: "Sour Times", release_name: "Dummy" } };
  assert.deepEqual(await client.submitListen({ listen_type: "single", payload: [listen] }), { status: 200 });
  assert.ok(
    service.listens().some((stored) => stored.track === "Sour Times" && stored.at === listenedAt),
    JSON.stringify(service.listens()),
  );
  const read = await client.getUserListens("alice");
  assert.ok(read.data.listens.some((stored) => stored.track_name === "Sour Times"));
});
