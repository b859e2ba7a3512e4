// The API's answers as this client reads them, and one function per call it makes.

import type { ApiClient } from "./client.ts";
import type { ApiResult } from "./errors.ts";

export interface Ref {
  uuid: string;
  name: string;
}

export interface Listen {
  uuid: string;
  time: string;
  artist: Ref;
  album: string;
  track: Ref;
  source: string;
}

export interface History {
  meta: { count: number; total: number; page: number };
  items: Listen[] | null;
}

export interface Profile {
  uuid: string;
  username: string;
  scrobbles: Listen[] | null;
}

export interface ChartEntry {
  uuid: string;
  name: string;
  img: string;
  plays: number;
}

export interface Account {
  uuid: string;
  username: string;
  email: string;
  timezone: string;
  token: string;
  spotify_username: string;
  navidrome_server: string;
}

export interface CatalogueEntry {
  uuid: string;
  name: string;
  desc: string;
  img: string;
  mbid: string;
  spotify_id: string;
}

export interface Track extends CatalogueEntry {
  length: number;
  artists: CatalogueEntry[] | null;
  albums: CatalogueEntry[] | null;
}

export interface Listeners {
  meta: { count: number; total: number; page: number };
  items: Array<{ user_uuid: string; count: number; user_name: string }> | null;
}

export interface Stats {
  users: number;
  scrobbles: number;
  tracks: number;
  artists: number;
  last_updated: string;
}

export interface ServerInfo {
  version: string;
  registration_enabled: string;
}

export interface Message {
  message?: string;
}

const seg = encodeURIComponent;

// The API sends charts as an object keyed by rank ("1".."14", in text order); this puts them
// back in rank order.
export function rankedEntries(chart: Record<string, ChartEntry> | null | undefined): ChartEntry[] {
  if (!chart || typeof chart !== "object") return [];
  return Object.keys(chart)
    .filter((rank) => /^\d+$/.test(rank))
    .sort((a, b) => Number(a) - Number(b))
    .map((rank) => chart[rank]);
}

function mapped<T, U>(result: ApiResult<T>, map: (data: T) => U): ApiResult<U> {
  return result.ok ? { ok: true, data: map(result.data) } : result;
}

export const api = (client: ApiClient) => ({
  serverInfo: () => client.open<ServerInfo>("GET", "/serverinfo"),
  stats: () => client.open<Stats>("GET", "/stats"),
  login: (username: string, password: string) =>
    client.open<{ token?: string }>("POST", "/login", { username, password }),
  register: (username: string, email: string, password: string) =>
    client.open<Message>("POST", "/register", { username, email, password }),
  sendReset: (email: string) => client.open<Message>("POST", "/sendreset", { email }),
  checkReset: (token: string) => client.open<{ valid?: boolean }>("POST", "/resetpassword", { token }),
  resetPassword: (token: string, password: string) =>
    client.open<Message>("POST", "/resetpassword", { token, password }),

  account: () => client.authed<Account>("GET", "/user"),
  changeAccount: (change: { timezone?: string; token?: string }) =>
    client.authed<Message>("PATCH", "/user", change),
  linkNavidrome: (url: string, username: string, password: string) =>
    client.authed<Message>("POST", "/user/navidrome", { url, username, password }),
  unlinkNavidrome: () => client.authed<Message>("DELETE", "/user/navidrome"),
  spotifyLink: () => client.authed<{ token?: string; state?: string; url?: string }>("GET", "/user/spotify"),
  unlinkSpotify: () => client.authed<Message>("DELETE", "/user/spotify"),
  history: (user: string) => client.authed<History>("GET", `/user/${seg(user)}/scrobbles`),
  config: () => client.authed<{ configs?: Record<string, string> }>("GET", "/config"),
  changeConfig: (changes: Record<string, string>) => client.authed<Message>("POST", "/config", changes),

  profile: (username: string) => client.open<Profile>("GET", `/profile/${seg(username)}`),
  topArtists: async (user: string) =>
    mapped(await client.open<{ artists?: Record<string, ChartEntry> }>("GET", `/artists/top/${seg(user)}`), (d) =>
      rankedEntries(d.artists),
    ),
  topTracks: async (user: string) =>
    mapped(await client.open<{ tracks?: Record<string, ChartEntry> }>("GET", `/tracks/top/${seg(user)}`), (d) =>
      rankedEntries(d.tracks),
    ),
  artist: (uuid: string) => client.open<CatalogueEntry>("GET", `/artists/${seg(uuid)}`),
  album: (uuid: string) => client.open<CatalogueEntry>("GET", `/albums/${seg(uuid)}`),
  track: (uuid: string) => client.open<Track>("GET", `/tracks/${seg(uuid)}`),
  listeners: (uuid: string) => client.open<Listeners>("GET", `/tracks/${seg(uuid)}/top`),
});

export type Api = ReturnType<typeof api>;
