// The npm "lastfm" client (0.9.x) against the real service, on the fixed path /2.0 it uses:
// token session, now playing, a scrobble and its resend.
import assert from "node:assert/strict";
import { createHmac } from "node:crypto";
import { after, before, test } from "node:test";

import { LastFmNode } from "lastfm";

import { playingNow, startService } from "./service.mjs";

let service;
before(async () => (service = await startService()));
after(async () => service?.stop());

// The account's key and secret, as GET /api/v1/user/clients shows them.
function credentials() {
  const secret = createHmac("sha256", service.jwtSecret).update(`lastfm-api-secret\n${service.uuid}\n${service.token}`).digest("hex").slice(0, 32);
  return { api_key: service.uuid.replaceAll("-", ""), secret };
}

function once(emitter, success = "success") {
  return new Promise((done, fail) => {
    emitter.on(success, done);
    emitter.on("error", (error) => fail(new Error(JSON.stringify(error))));
  });
}

test("the lastfm client authorises, reports now playing and scrobbles once", async () => {
  const lastfm = new LastFmNode({ ...credentials(), host: "127.0.0.1", port: service.port });
  const session = await once(lastfm.session({ token: service.token }), "authorised");
  assert.equal(session.user, "alice");
  assert.equal(session.key.length, 64);

  const track = { name: "Glory Box", artist: { "#text": "Portishead" }, album: { "#text": "Dummy" } };
  await once(lastfm.update("nowplaying", session, { track, duration: 306 }));
  assert.equal((await playingNow(service))?.track_name, "Glory Box");

  const timestamp = Math.floor(Date.now() / 1000) - 600;
  await once(lastfm.update("scrobble", session, { track, timestamp }));
  await once(lastfm.update("scrobble", session, { track, timestamp }));
  assert.deepEqual(service.listens(), [{ at: timestamp, source: "lastfm", artist: "Portishead", album: "Dummy", track: "Glory Box" }]);

  const stranger = new LastFmNode({ api_key: credentials().api_key, secret: "0".repeat(32), host: "127.0.0.1", port: service.port });
  const refused = stranger.update("scrobble", session, { track, timestamp });
  await assert.rejects(once(refused), /"error":13/);
});
