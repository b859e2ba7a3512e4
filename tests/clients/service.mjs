// Starts the real tunelark binary in a folder of its own, against a fresh database on the
// MariaDB and the Redis that scripts/test started (TEST_MYSQL_*, TEST_REDIS_*), with one
// account whose ingest token the clients use as their password. Loopback only.

import { execFileSync, spawn } from "node:child_process";
import { randomBytes } from "node:crypto";
import { mkdtempSync, rmSync, symlinkSync, writeFileSync } from "node:fs";
import { createServer, Socket } from "node:net";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";

export const repository = resolve(new URL(".", import.meta.url).pathname, "../..");

const env = (name, fallback) => process.env[name] || fallback;
const database = {
  host: env("TEST_MYSQL_HOST", "127.0.0.1"),
  port: env("TEST_MYSQL_PORT", "3306"),
  user: env("TEST_MYSQL_USER", "root"),
  pass: env("TEST_MYSQL_PASS", ""),
};

export function freePort() {
  return new Promise((done, fail) => {
    const server = createServer();
    server.on("error", fail);
    server.listen(0, "127.0.0.1", () => {
      const { port } = server.address();
      server.close(() => done(port));
    });
  });
}

// Runs SQL through the mariadb client; the password goes through the environment.
export function sql(statement, db) {
  const args = ["-h", database.host, "-P", database.port, "-u", database.user, "-N", "-B", "-e", statement];
  if (db) args.push(db);
  return execFileSync("mariadb", args, { env: { ...process.env, MYSQL_PWD: database.pass }, encoding: "utf8" });
}

export async function waitFor(condition, what, seconds = 60) {
  const deadline = Date.now() + seconds * 1000;
  while (Date.now() < deadline) {
    if (await condition()) return;
    await new Promise((r) => setTimeout(r, 200));
  }
  throw new Error(`timed out waiting for ${what}`);
}

function portOpen(port) {
  return new Promise((done) => {
    const socket = new Socket();
    socket.once("connect", () => (socket.destroy(), done(true)));
    socket.once("error", () => (socket.destroy(), done(false)));
    socket.connect(port, "127.0.0.1");
  });
}

export const username = "alice";

export async function startService() {
  const binary = env("TUNELARK_BINARY", join(repository, "build/test/tunelark"));
  const dir = mkdtempSync(join(tmpdir(), "tunelark-clients-"));
  const db = `clients_${process.pid}_${randomBytes(3).toString("hex")}`;
  sql(`CREATE DATABASE ${db}`);
  for (const name of ["migrations", "frontend", "docs"]) symlinkSync(join(repository, name), join(dir, name));
  const port = await freePort();
  const settings = {
    JWT_SECRET: randomBytes(24).toString("hex"),
    DATA_DIRECTORY: "./data",
    FRONTEND_DIRECTORY: "./frontend",
    API_DOCS_DIRECTORY: "./docs",
    PORT: String(port),
    DEV_MODE: "true",
    MYSQL_HOST: `${database.host}:${database.port}`,
    MYSQL_USER: database.user,
    MYSQL_PASS: database.pass,
    MYSQL_DB: db,
    REDIS_HOST: env("TEST_REDIS_HOST", "127.0.0.1"),
    REDIS_PORT: env("TEST_REDIS_PORT", "6379"),
    REDIS_PREFIX: `${db}:`,
    BCRYPT_COST: "4",
  };
  writeFileSync(join(dir, ".env"), Object.entries(settings).map(([k, v]) => `${k}=${v}\n`).join(""), { mode: 0o600 });
  let output = "";
  const child = spawn(binary, [], {
    cwd: dir,
    env: { PATH: process.env.PATH ?? "", ASAN_OPTIONS: env("ASAN_OPTIONS", "detect_leaks=0"), UBSAN_OPTIONS: env("UBSAN_OPTIONS", "") },
  });
  child.stdout.on("data", (d) => (output += d));
  child.stderr.on("data", (d) => (output += d));
  try {
    await waitFor(async () => {
      if (child.exitCode !== null) throw new Error(`tunelark ended with status ${child.exitCode}`);
      return portOpen(port);
    }, "tunelark to listen");
  } catch (error) {
    child.kill("SIGKILL");
    throw new Error(`${error.message}\n${output}`);
  }
  const token = "clientTestTokenAbcdefghijklmnopq";
  sql(`INSERT INTO users (uuid, username, password, token) VALUES (UUID_TO_BIN(UUID(), true), '${username}', '', '${token}')`, db);
  const uuid = sql("SELECT BIN_TO_UUID(uuid, true) FROM users", db).trim();
  return {
    url: `http://127.0.0.1:${port}`,
    port,
    db,
    token,
    uuid,
    jwtSecret: settings.JWT_SECRET,
    output: () => output,
    // The stored listens, oldest first: [time (unix s), source, artist, album, track].
    listens() {
      const rows = sql(
        "SELECT UNIX_TIMESTAMP(s.created_at), s.source, " +
          "(SELECT GROUP_CONCAT(a.name ORDER BY a.name) FROM track_artist ta JOIN artists a ON a.uuid = ta.artist WHERE ta.track = t.uuid), " +
          "(SELECT al.name FROM track_album tb JOIN albums al ON al.uuid = tb.album WHERE tb.track = t.uuid LIMIT 1), t.name " +
          "FROM scrobbles s JOIN tracks t ON t.uuid = s.track ORDER BY s.created_at",
        db,
      );
      return rows.split("\n").filter(Boolean).map((line) => {
        const [at, source, artist, album, track] = line.split("\t");
        return { at: Math.floor(Number(at)), source, artist, album, track };
      });
    },
    async stop() {
      if (child.exitCode === null) {
        const ended = new Promise((r) => child.once("exit", r));
        child.kill("SIGTERM");
        await Promise.race([ended, new Promise((r) => setTimeout(r, 15_000))]);
        if (child.exitCode === null) child.kill("SIGKILL");
      }
      try {
        sql(`DROP DATABASE IF EXISTS ${db}`);
      } catch {
        // the run's result matters more than the clean-up
      }
      rmSync(dir, { recursive: true, force: true });
    },
  };
}

export async function playingNow(service) {
  const answer = await fetch(`${service.url}/api/v1/profile/${username}/playing-now`);
  return (await answer.json()).playing_now;
}
