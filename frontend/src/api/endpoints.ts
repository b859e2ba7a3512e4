// The API's answers as this client reads them, and one function per call it makes.

import type { ActivityItem } from "../activity.ts";
import { type ApiClient, RawBody } from "./client.ts";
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
  // `next`: the `before` of the next older page, null on the oldest; only on paged requests.
  meta: { count: number; total: number; page: number; next?: string | null };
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

// Who sees an account's listens: everyone, or the account and the administrators alone.
export type Visibility = "public" | "private";

export interface Account {
  uuid: string;
  username: string;
  email: string;
  timezone: string;
  token: string;
  spotify_username: string;
  navidrome_server: string;
  visibility?: Visibility;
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

export interface Plays {
  uuid: string;
  name: string;
  plays: number;
  own_plays?: number;
}

export interface Activity {
  bucket: string;
  timezone: string;
  items: ActivityItem[] | null;
}

// What a user plays now, from either now-playing route.
export interface NowPlaying {
  track: string;
  artist: string;
  album: string;
}

interface PlayingAnswer {
  playing?: { track?: string; artist?: string; album?: string } | null;
}

interface PlayingNowAnswer {
  playing_now?: { track_name?: string; artist_name?: string; release_name?: string } | null;
}

export type ImportState = "queued" | "running" | "done" | "failed";

export interface Examples<T> {
  count: number;
  examples?: T[] | null;
}

export interface ImportReport {
  format: string;
  dry_run: boolean;
  read: number;
  new: number;
  present: number;
  deleted_before?: number;
  stored: number;
  skipped?: Examples<{ file: string; entry: number; reason: string }> & { reasons?: Record<string, number> | null };
  new_artists?: Examples<string>;
  new_albums?: Examples<string>;
  new_tracks?: Examples<string>;
}

export interface ImportStatus {
  import: string;
  state: ImportState;
  dry_run: boolean;
  done: number;
  total: number;
  report?: ImportReport;
  error?: string;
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

// The one report of either now-playing answer, or null when nothing is playing.
export function nowPlayingOf(answer: PlayingAnswer & PlayingNowAnswer): NowPlaying | null {
  const playing = answer.playing;
  if (playing && (playing.track || playing.artist)) {
    return { track: playing.track ?? "", artist: playing.artist ?? "", album: playing.album ?? "" };
  }
  const now = answer.playing_now;
  if (now && (now.track_name || now.artist_name)) {
    return { track: now.track_name ?? "", artist: now.artist_name ?? "", album: now.release_name ?? "" };
  }
  return null;
}

function withQuery(path: string, query: string): string {
  return query ? `${path}?${query}` : path;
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
  changeAccount: (change: { timezone?: string; token?: string; visibility?: Visibility }) =>
    client.authed<Message>("PATCH", "/user", change),
  linkNavidrome: (url: string, username: string, password: string) =>
    client.authed<Message>("POST", "/user/navidrome", { url, username, password }),
  unlinkNavidrome: () => client.authed<Message>("DELETE", "/user/navidrome"),
  spotifyLink: () => client.authed<{ token?: string; state?: string; url?: string }>("GET", "/user/spotify"),
  unlinkSpotify: () => client.authed<Message>("DELETE", "/user/spotify"),
  history: (user: string) => client.authed<History>("GET", `/user/${seg(user)}/scrobbles`),
  // `query` from historyQuery: limit and the `before` cursor.
  historyPage: (user: string, query: string) =>
    client.authed<History>("GET", withQuery(`/user/${seg(user)}/scrobbles`, query)),
  deleteListen: (uuid: string) => client.authed<Message>("DELETE", `/scrobbles/${seg(uuid)}`),
  activity: (user: string, query: string) =>
    client.authed<Activity>("GET", withQuery(`/user/${seg(user)}/activity`, query)),
  playing: async (user: string) =>
    mapped(await client.authed<PlayingAnswer>("GET", `/user/${seg(user)}/playing`), nowPlayingOf),
  playingNow: async (username: string) =>
    mapped(await client.maybeAuthed<PlayingNowAnswer>("GET", `/profile/${seg(username)}/playing-now`), nowPlayingOf),
  startImport: (file: Blob, format: string, dryRun: boolean) => {
    const params = new URLSearchParams();
    if (format) params.set("format", format);
    params.set("dry_run", dryRun ? "true" : "false");
    // The server names the file in its messages, and tells a format partly by the name.
    if (file instanceof File && file.name) params.set("filename", file.name);
    return client.authed<{ import?: string; state?: ImportState }>("POST", `/imports?${params}`, new RawBody(file));
  },
  // A failed import's status carries its reason in `error`, which reads as a refusal: it is
  // given back as the failed status it is.
  importStatus: async (uuid: string): Promise<ApiResult<ImportStatus>> => {
    const answer = await client.authed<ImportStatus>("GET", `/imports/${seg(uuid)}`);
    if (answer.ok || answer.status !== 200 || answer.kind !== "api") return answer;
    return { ok: true, data: { import: uuid, state: "failed", dry_run: false, done: 0, total: 0, error: answer.error } };
  },
  exportHistory: () => client.file("/export"),
  config: () => client.authed<{ configs?: Record<string, string> }>("GET", "/config"),
  changeConfig: (changes: Record<string, string>) => client.authed<Message>("POST", "/config", changes),

  // A private account's listens are shown to its owner and the administrators alone: the
  // profile and the charts are asked with the token when there is one.
  profile: (username: string) => client.maybeAuthed<Profile>("GET", `/profile/${seg(username)}`),
  // `query` from periodQuery: the period and the limit; empty for the all-time chart.
  topArtists: async (user: string, query = "") =>
    mapped(
      await client.maybeAuthed<{ artists?: Record<string, ChartEntry> }>("GET", withQuery(`/artists/top/${seg(user)}`, query)),
      (d) => rankedEntries(d.artists),
    ),
  topTracks: async (user: string, query = "") =>
    mapped(
      await client.maybeAuthed<{ tracks?: Record<string, ChartEntry> }>("GET", withQuery(`/tracks/top/${seg(user)}`, query)),
      (d) => rankedEntries(d.tracks),
    ),
  topAlbums: async (user: string, query = "") =>
    mapped(
      await client.maybeAuthed<{ albums?: Record<string, ChartEntry> }>("GET", withQuery(`/albums/chart/${seg(user)}`, query)),
      (d) => rankedEntries(d.albums),
    ),
  artistAlbums: (uuid: string) => client.maybeAuthed<{ items?: Plays[] | null }>("GET", `/artists/${seg(uuid)}/albums`),
  artistTracks: (uuid: string) => client.maybeAuthed<{ items?: Plays[] | null }>("GET", `/artists/${seg(uuid)}/tracks`),
  albumTracks: (uuid: string) => client.maybeAuthed<{ items?: Plays[] | null }>("GET", `/albums/${seg(uuid)}/tracks`),
  artistListeners: (uuid: string) => client.open<Listeners>("GET", `/artists/${seg(uuid)}/top`),
  albumListeners: (uuid: string) => client.open<Listeners>("GET", `/albums/${seg(uuid)}/top`),
  artist: (uuid: string) => client.open<CatalogueEntry>("GET", `/artists/${seg(uuid)}`),
  album: (uuid: string) => client.open<CatalogueEntry>("GET", `/albums/${seg(uuid)}`),
  track: (uuid: string) => client.open<Track>("GET", `/tracks/${seg(uuid)}`),
  listeners: (uuid: string) => client.open<Listeners>("GET", `/tracks/${seg(uuid)}/top`),
});

export type Api = ReturnType<typeof api>;
