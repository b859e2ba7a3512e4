// mpdscribble (Audioscrobbler 1.2) driven by a real mpd with the null output, playing a
// short track that sox makes and metaflac tags, against the real service.
import assert from "node:assert/strict";
import { execFileSync, spawn } from "node:child_process";
import { mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, test } from "node:test";

import lb from "listenbrainz";

import { freePort, playingNow, startService, waitFor } from "./service.mjs";

const kTrackSeconds = 31;
let service;
let dir;
const children = [];

before(async () => {
  service = await startService();
  dir = mkdtempSync(join(tmpdir(), "tunelark-mpd-"));
});
after(async () => {
  for (const child of children) if (child.exitCode === null) child.kill("SIGTERM");
  await service?.stop();
  if (dir) rmSync(dir, { recursive: true, force: true });
});

function start(command, args, log) {
  const child = spawn(command, args, { stdio: ["ignore", "pipe", "pipe"], env: { PATH: process.env.PATH, HOME: dir } });
  let output = "";
  child.stdout.on("data", (d) => (output += d));
  child.stderr.on("data", (d) => (output += d));
  children.push(child);
  child.output = () => output + (log ? readLog(log) : "");
  return child;
}

function readLog(path) {
  try {
    return readFileSync(path, "utf8");
  } catch {
    return "";
  }
}

test("mpdscribble reports now playing and submits the played track once", { timeout: 180_000 }, async () => {
  const music = join(dir, "music");
  mkdirSync(music);
  const file = join(music, "roads.flac");
  execFileSync("sox", ["-n", "-r", "44100", "-c", "2", "-b", "16", file, "synth", String(kTrackSeconds), "sine", "440", "vol", "0.1"]);
  execFileSync("metaflac", ["--set-tag=ARTIST=Portishead", "--set-tag=ALBUM=Dummy", "--set-tag=TITLE=Roads", "--set-tag=TRACKNUMBER=1", file]);

  const mpdPort = await freePort();
  writeFileSync(
    join(dir, "mpd.conf"),
    `music_directory "${music}"\ndb_file "${dir}/mpd.db"\nstate_file "${dir}/mpd.state"\n` +
      `bind_to_address "127.0.0.1"\nport "${mpdPort}"\nlog_file "${dir}/mpd.log"\n` +
      `audio_output {\n  type "null"\n  name "null"\n  mixer_type "none"\n}\n`,
  );
  const mpd = start("mpd", ["--no-daemon", "--stderr", join(dir, "mpd.conf")], join(dir, "mpd.log"));
  const mpc = (...args) => execFileSync("mpc", ["-q", "-h", "127.0.0.1", "-p", String(mpdPort), ...args], { encoding: "utf8" });
  await waitFor(async () => {
    if (mpd.exitCode !== null) throw new Error(`mpd ended: ${mpd.output()}`);
    try {
      mpc("status");
      return true;
    } catch {
      return false;
    }
  }, "mpd");
  mpc("update", "--wait");
  mpc("add", "roads.flac");

  const scribbleLog = join(dir, "mpdscribble.log");
  writeFileSync(
    join(dir, "mpdscribble.conf"),
    `host = 127.0.0.1\nport = ${mpdPort}\nlog = ${scribbleLog}\nverbose = 2\n\n` +
      `[tunelark]\nurl = ${service.url}/apis/audioscrobbler/\nusername = alice\npassword = ${service.token}\n` +
      `journal = ${dir}/mpdscribble.journal\n`,
  );
  const scribble = start("mpdscribble", ["--conf", join(dir, "mpdscribble.conf"), "--no-daemon"], scribbleLog);
  await waitFor(() => {
    if (scribble.exitCode !== null) throw new Error(`mpdscribble ended: ${scribble.output()}`);
    return /connected to mpd/i.test(scribble.output());
  }, "mpdscribble to reach mpd").catch((error) => {
    throw new Error(`${error.message}\n${scribble.output()}\n${service.output()}`);
  });

  const started = Math.floor(Date.now() / 1000);
  mpc("play");
  await waitFor(async () => (await playingNow(service))?.track_name === "Roads", "now playing", 30).catch((error) => {
    throw new Error(`${error.message}\n${scribble.output()}\n${service.output()}`);
  });
  await waitFor(() => service.listens().length > 0, "the submission", 120).catch((error) => {
    throw new Error(`${error.message}\n${scribble.output()}\n${service.output()}`);
  });
  // Anything mpdscribble still had queued would come within its next round.
  await new Promise((r) => setTimeout(r, 3000));
  const listens = service.listens();
  assert.equal(listens.length, 1, JSON.stringify(listens));
  const [listen] = listens;
  assert.deepEqual({ ...listen, at: undefined }, { at: undefined, source: "audioscrobbler", artist: "Portishead", album: "Dummy", track: "Roads" });
  // mpdscribble sends the moment the song ended; either end of the play is this play's time.
  assert.ok(listen.at >= started - 5 && listen.at <= started + kTrackSeconds + 10, `${listen.at} vs ${started}`);
});

// A time as mpdscribble's journal keeps it across a restart (and then sends it).
const journalTime = (seconds) => new Date(seconds * 1000).toISOString().slice(0, 19) + "+0000";

test("mpdscribble drains a queue left in its journal that holds an entry of 1999", { timeout: 60_000 }, async () => {
  const own = await startService();
  try {
    const queueDir = join(dir, "queue");
    mkdirSync(queueDir);
    const journal = join(queueDir, "mpdscribble.journal");
    const queuedAt = Math.floor(Date.now() / 1000) - 600;
    const queued = (title, at) => `a = Portishead\nt = ${title}\nb = Dummy\ni = ${journalTime(at)}\nl = 238\no = P\n\n`;
    writeFileSync(journal, queued("Numb", 928238400) + queued("Mysterons", queuedAt));
    const log = join(queueDir, "mpdscribble.log");
    // No mpd: the queue is sent as soon as the handshake is done.
    writeFileSync(
      join(queueDir, "mpdscribble.conf"),
      `host = 127.0.0.1\nport = ${await freePort()}\nlog = ${log}\nverbose = 2\n\n` +
        `[tunelark]\nurl = ${own.url}/apis/audioscrobbler/\nusername = alice\npassword = ${own.token}\njournal = ${journal}\n`,
    );
    const scribble = start("mpdscribble", ["--conf", join(queueDir, "mpdscribble.conf"), "--no-daemon"], log);
    await waitFor(() => /submitting 2 songs[\s\S]*\] (OK|FAILED|BADSESSION)/.test(scribble.output()), "the queue's submission", 30).catch((error) => {
      throw new Error(`${error.message}\n${scribble.output()}\n${own.output()}`);
    });
    assert.match(scribble.output(), /submitting 2 songs[\s\S]*\] OK/);
    assert.deepEqual(own.listens(), [{ at: queuedAt, source: "audioscrobbler", artist: "Portishead", album: "Dummy", track: "Mysterons" }]);
    // Answered OK, the queue is let go of: nothing is sent again.
    scribble.kill("SIGTERM");
    await new Promise((r) => scribble.once("exit", r));
    assert.equal(readLog(journal).trim(), "");
  } finally {
    await own.stop();
  }
});

test("the listenbrainz client's report of the play mpdscribble submitted is the same listen", async () => {
  const [scribbled] = service.listens();
  assert.ok(scribbled, "the play mpdscribble submitted");
  // mpdscribble stamped the song's end; a ListenBrainz client stamps its start.
  const client = new lb.Client(service.token, `${service.url}/apis/listenbrainz/`);
  const listen = {
    listened_at: scribbled.at - kTrackSeconds,
    track_metadata: { artist_name: "Portishead", track_name: "Roads", release_name: "Dummy", additional_info: { duration_ms: kTrackSeconds * 1000 } },
  };
  assert.deepEqual(await client.submitListen({ listen_type: "single", payload: [listen] }), { status: 200 });
  assert.deepEqual(service.listens(), [scribbled]);
});
