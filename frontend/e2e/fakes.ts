// Loopback stand-ins for the outside services the service talks to: SendGrid (records every
// mail), a Subsonic server (answers the ping) and Spotify's accounts service and Web API (the
// authorisation page says yes at once).

import { createServer, type IncomingMessage, type Server, type ServerResponse } from "node:http";
import type { AddressInfo } from "node:net";

export interface FakeServer {
  url: string;
  close(): Promise<void>;
}

async function listen(handler: (req: IncomingMessage, body: string, res: ServerResponse) => void): Promise<FakeServer> {
  const server: Server = createServer((req, res) => {
    let body = "";
    req.setEncoding("utf8");
    req.on("data", (chunk) => (body += chunk));
    req.on("end", () => handler(req, body, res));
  });
  await new Promise<void>((resolve) => server.listen(0, "127.0.0.1", resolve));
  const { port } = server.address() as AddressInfo;
  return {
    url: `http://127.0.0.1:${port}`,
    close: () =>
      new Promise((resolve) => {
        server.closeAllConnections?.();
        server.close(() => resolve());
      }),
  };
}

function json(res: ServerResponse, status: number, body: unknown) {
  res.writeHead(status, { "Content-Type": "application/json" });
  res.end(JSON.stringify(body));
}

export interface Mail {
  to: string;
  text: string;
}

export async function fakeSendGrid(): Promise<FakeServer & { mails: Mail[] }> {
  const mails: Mail[] = [];
  const server = await listen((req, body, res) => {
    if (req.method !== "POST" || req.url !== "/v3/mail/send") return json(res, 404, { errors: [] });
    const message = JSON.parse(body);
    mails.push({
      to: message.personalizations?.[0]?.to?.[0]?.email ?? "",
      text: (message.content ?? []).map((c: { value: string }) => c.value).join("\n"),
    });
    res.writeHead(202);
    res.end();
  });
  return Object.assign(server, { mails });
}

export async function fakeSubsonic(): Promise<FakeServer & { pings: string[] }> {
  const pings: string[] = [];
  const server = await listen((req, _body, res) => {
    const url = new URL(req.url ?? "/", "http://x");
    if (url.pathname === "/rest/ping.view") {
      pings.push(url.searchParams.get("u") ?? "");
      return json(res, 200, {
        "subsonic-response": { status: "ok", version: "1.16.1", type: "navidrome", serverVersion: "0.55.0" },
      });
    }
    if (url.pathname === "/rest/getNowPlaying") {
      return json(res, 200, { "subsonic-response": { status: "ok", version: "1.16.1", nowPlaying: {} } });
    }
    json(res, 404, {});
  });
  return Object.assign(server, { pings });
}

export async function fakeSpotify(displayName: string): Promise<FakeServer> {
  return listen((req, body, res) => {
    const url = new URL(req.url ?? "/", "http://x");
    if (url.pathname === "/authorize") {
      const back = new URL(url.searchParams.get("redirect_uri") ?? "");
      back.searchParams.set("code", "fake-code");
      back.searchParams.set("state", url.searchParams.get("state") ?? "");
      res.writeHead(302, { Location: back.toString() });
      return res.end();
    }
    if (url.pathname === "/api/token" && req.method === "POST") {
      if (!new URLSearchParams(body).get("code")) return json(res, 400, { error: "invalid_grant" });
      return json(res, 200, {
        access_token: "fake-access",
        token_type: "Bearer",
        scope: "user-read-recently-played user-read-currently-playing",
        expires_in: 3600,
        refresh_token: "fake-refresh",
      });
    }
    if (url.pathname === "/v1/me") {
      return json(res, 200, { id: "alice.listens", display_name: displayName, type: "user", images: [] });
    }
    json(res, 404, { error: { status: 404, message: "Not found" } });
  });
}
