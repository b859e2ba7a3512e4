// Listens and charts, as the dashboard, the profile and the catalogue pages show them.

import type { ComponentChildren } from "preact";
import { useEffect, useState } from "preact/hooks";

import type { ChartEntry, Listen } from "../api/endpoints.ts";
import { useApp } from "../context.ts";
import { formatCount, fullTime, relativeTime } from "../format.ts";
import { Link } from "../router.tsx";
import { Artwork, isUuid, type Load, Notice, Skeleton } from "./ui.tsx";

const kSourceNames: Record<string, string> = {
  jellyfin: "Jellyfin",
  multiscrobbler: "MultiScrobbler",
  navidrome: "Navidrome",
  spotify: "Spotify",
};

// Re-renders every half minute so that "3 minutes ago" stays true.
function useNow(): Date {
  const [now, setNow] = useState(() => new Date());
  useEffect(() => {
    const timer = window.setInterval(() => setNow(new Date()), 30_000);
    return () => window.clearInterval(timer);
  }, []);
  return now;
}

function EntryLink({ kind, entry }: { kind: "artist" | "track" | "album"; entry: { uuid: string; name: string } }) {
  const name = entry.name || "Unknown";
  if (!isUuid(entry.uuid)) return <span>{name}</span>;
  return <Link href={`/${kind}/${entry.uuid}`}>{name}</Link>;
}

export function ListenList({ load, empty }: { load: Load<Listen[]>; empty: ComponentChildren }) {
  const { timeZone } = useApp();
  const now = useNow();
  if (load.state === "loading") return <Skeleton lines={6} class="skeleton-listens" />;
  if (load.state === "error") return <Notice kind="error">{load.error}</Notice>;
  if (load.data.length === 0) return <div class="empty">{empty}</div>;
  return (
    <ol class="listens">
      {load.data.map((listen) => {
        const when = new Date(listen.time);
        const valid = !Number.isNaN(when.getTime());
        return (
          <li key={`${listen.uuid}-${listen.album}`} class="listen">
            <div class="listen-main">
              <span class="listen-track">
                <EntryLink kind="track" entry={listen.track} />
              </span>
              <span class="listen-by">
                <EntryLink kind="artist" entry={listen.artist} />
                {listen.album && <span class="listen-album"> · {listen.album}</span>}
              </span>
            </div>
            <div class="listen-meta">
              {valid && (
                <time dateTime={listen.time} title={fullTime(when, timeZone)}>
                  {relativeTime(when, now, timeZone)}
                </time>
              )}
              <span class="listen-source">{kSourceNames[listen.source] ?? listen.source}</span>
            </div>
          </li>
        );
      })}
    </ol>
  );
}

// A chart as bars whose lengths follow the play counts, the most played filling the row.
export function ChartBars({
  load,
  kind,
  label,
  empty,
}: {
  load: Load<ChartEntry[]>;
  kind: "artist" | "track";
  label: string;
  empty: string;
}) {
  if (load.state === "loading") return <Skeleton lines={5} class="skeleton-chart" />;
  if (load.state === "error") return <Notice kind="error">{load.error}</Notice>;
  if (load.data.length === 0) return <p class="empty">{empty}</p>;
  const most = Math.max(1, ...load.data.map((e) => e.plays));
  return (
    <ol class="chart" aria-label={label}>
      {load.data.map((entry, index) => (
        <li key={entry.uuid} class="chart-row">
          <span class="chart-rank">{index + 1}</span>
          <Artwork uuid={entry.img} alt="" />
          <div class="chart-body">
            <div class="chart-label">
              <EntryLink kind={kind} entry={entry} />
              <span class="chart-plays">{formatCount(entry.plays)} {entry.plays === 1 ? "play" : "plays"}</span>
            </div>
            <div class="chart-track" aria-hidden="true">
              <div class="chart-bar" style={{ width: `${Math.max(2, (entry.plays / most) * 100)}%` }} />
            </div>
          </div>
        </li>
      ))}
    </ol>
  );
}

export function JellyfinHint() {
  return (
    <>
      <p>No listens yet — here is how to connect Jellyfin.</p>
      <p>
        Open <Link href="/user">your settings</Link>, copy the Jellyfin webhook address and template into the Webhook
        plugin of your Jellyfin server, and play a song. MultiScrobbler, Navidrome and Spotify are set up there too.
      </p>
    </>
  );
}
