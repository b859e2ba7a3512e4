// Starts the real service binary in a folder of its own, against a fresh database on the
// MariaDB and the Redis that scripts/test started (TEST_MYSQL_*, TEST_REDIS_*), and a dnsmasq
// on loopback that gives the e-mail domain "mail.test" an MX record.

import { type ChildProcess, execFileSync, spawn } from "node:child_process";
import { randomBytes } from "node:crypto";
import { copyFileSync, mkdirSync, mkdtempSync, rmSync, symlinkSync, writeFileSync } from "node:fs";
import { createServer, Socket } from "node:net";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";

export const repository = resolve(import.meta.dirname ?? new URL(".", import.meta.url).pathname, "../..");

export function freePort(): Promise<number> {
  return new Promise((done, fail) => {
    const server = createServer();
    server.on("error", fail);
    server.listen(0, "127.0.0.1", () => {
      const port = (server.address() as { port: number }).port;
      server.close(() => done(port));
    });
  });
}

function env(name: string, fallback: string): string {
  return process.env[name] || fallback;
}

export const database = {
  host: env("TEST_MYSQL_HOST", "127.0.0.1"),
  port: env("TEST_MYSQL_PORT", "3306"),
  user: env("TEST_MYSQL_USER", "root"),
  pass: env("TEST_MYSQL_PASS", ""),
};

// Runs SQL through the mariadb client; the password goes through the environment, not argv.
export function sql(statement: string, db?: string): string {
  const args = ["-h", database.host, "-P", database.port, "-u", database.user, "-N", "-B", "-e", statement];
  if (db) args.push(db);
  return execFileSync("mariadb", args, { env: { ...process.env, MYSQL_PWD: database.pass }, encoding: "utf8" });
}

async function waitForPort(port: number, child: ChildProcess, what: string, seconds = 60): Promise<void> {
  const deadline = Date.now() + seconds * 1000;
  while (Date.now() < deadline) {
    if (child.exitCode !== null) throw new Error(`${what} ended with status ${child.exitCode}`);
    const open = await new Promise<boolean>((done) => {
      const socket = new Socket();
      socket.once("connect", () => (socket.destroy(), done(true)));
      socket.once("error", () => (socket.destroy(), done(false)));
      socket.connect(port, "127.0.0.1");
    });
    if (open) return;
    await new Promise((r) => setTimeout(r, 100));
  }
  throw new Error(`${what} did not start listening on port ${port}`);
}

export interface RunningService {
  url: string;
  db: string;
  output: () => string;
  stop(): Promise<void>;
}

export async function startNameServer(): Promise<{ address: string; stop(): void }> {
  const port = await freePort();
  const args = [
    "--keep-in-foreground",
    "--conf-file=/dev/null",
    "--no-resolv",
    "--no-hosts",
    "--bind-interfaces",
    "--listen-address=127.0.0.1",
    `--port=${port}`,
    "--pid-file=",
    "--local=/test/",
    "--mx-host=mail.test,mx1.mail.test,10",
    "--host-record=mx1.mail.test,127.0.0.3",
  ];
  if (process.getuid?.() === 0) args.push("--user=root");
  const child = spawn("/usr/sbin/dnsmasq", args, { stdio: "ignore" });
  await new Promise((r) => setTimeout(r, 300));
  if (child.exitCode !== null) throw new Error(`dnsmasq ended with status ${child.exitCode}`);
  return { address: `127.0.0.1:${port}`, stop: () => child.kill("SIGTERM") };
}

export async function startService(extra: Record<string, string>): Promise<RunningService> {
  const binary = env("TUNELARK_BINARY", join(repository, "build/test/tunelark"));
  const dir = mkdtempSync(join(tmpdir(), "tunelark-e2e-"));
  const db = `e2e_${process.pid}_${randomBytes(3).toString("hex")}`;
  sql(`CREATE DATABASE ${db}`);
  for (const name of ["migrations", "frontend", "docs"]) symlinkSync(join(repository, name), join(dir, name));
  mkdirSync(join(dir, "data/img"), { recursive: true });
  copyFileSync(join(repository, "data/img/placeholder.jpg"), join(dir, "data/img/placeholder.jpg"));

  const port = await freePort();
  const settings: Record<string, string> = {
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
    TUNELARK_DOMAIN: `http://127.0.0.1:${port}`,
    ...extra,
  };
  writeFileSync(join(dir, ".env"), Object.entries(settings).map(([k, v]) => `${k}=${v}\n`).join(""), { mode: 0o600 });

  let output = "";
  const child = spawn(binary, [], { cwd: dir, env: { PATH: process.env.PATH ?? "", ASAN_OPTIONS: env("ASAN_OPTIONS", "detect_leaks=0"), UBSAN_OPTIONS: env("UBSAN_OPTIONS", "") } });
  child.stdout?.on("data", (d) => (output += d));
  child.stderr?.on("data", (d) => (output += d));
  try {
    await waitForPort(port, child, "tunelark");
  } catch (error) {
    child.kill("SIGKILL");
    throw new Error(`${(error as Error).message}\n${output}`);
  }
  return {
    url: settings.TUNELARK_DOMAIN,
    db,
    output: () => output,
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
