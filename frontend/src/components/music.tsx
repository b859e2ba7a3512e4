// Listens and charts, as the dashboard, the profile and the catalogue pages show them.

import type { ComponentChildren } from "preact";
import { useEffect, useRef, useState } from "preact/hooks";

import type { ChartEntry, Listen } from "../api/endpoints.ts";
import { useApp } from "../context.ts";
import { formatCount, fullTime, relativeTime } from "../format.ts";
import { Link } from "../router.tsx";
import { Artwork, isUuid, type Load, Notice, Skeleton } from "./ui.tsx";

const kSourceNames: Record<string, string> = {
  jellyfin: "Jellyfin",
  listenbrainz: "ListenBrainz",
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

// `onDelete` offers each listen's removal (the owner's history): it returns null when the
// listen is gone, or the error to show.
export function ListenList({
  load,
  empty,
  onDelete,
}: {
  load: Load<Listen[]>;
  empty: ComponentChildren;
  onDelete?: (listen: Listen) => Promise<string | null>;
}) {
  const { timeZone } = useApp();
  const now = useNow();
  if (load.state === "loading") return <Skeleton lines={6} class="skeleton-listens" />;
  if (load.state === "error") return <Notice kind="error">{load.error}</Notice>;
  if (load.data.length === 0) return <div class="empty">{empty}</div>;
  return (
    <ol class="listens">
      {load.data.map((listen) => (
        <ListenRow
          key={`${listen.uuid}-${listen.album}`}
          listen={listen}
          now={now}
          timeZone={timeZone}
          onDelete={onDelete}
        />
      ))}
    </ol>
  );
}

function ListenRow({
  listen,
  now,
  timeZone,
  onDelete,
}: {
  listen: Listen;
  now: Date;
  timeZone: string;
  onDelete?: (listen: Listen) => Promise<string | null>;
}) {
  const [step, setStep] = useState<"idle" | "confirm" | "busy">("idle");
  const [error, setError] = useState<string | null>(null);
  const confirmButton = useRef<HTMLButtonElement>(null);
  const deleteButton = useRef<HTMLButtonElement>(null);
  const asked = useRef(false);
  // Focus follows the question and comes back to the row's button when it is answered "keep".
  useEffect(() => {
    if (step === "confirm") {
      asked.current = true;
      confirmButton.current?.focus();
    } else if (step === "idle" && asked.current) {
      asked.current = false;
      deleteButton.current?.focus();
    }
  }, [step]);
  const when = new Date(listen.time);
  const valid = !Number.isNaN(when.getTime());
  const title = listen.track.name || "Unknown";
  const remove = async () => {
    if (!onDelete) return;
    setStep("busy");
    setError(null);
    const failure = await onDelete(listen);
    // On success the row leaves the list; on failure it stays with the reason.
    if (failure !== null) {
      setError(failure);
      setStep("idle");
    }
  };
  return (
    <li class="listen">
      <div class="listen-row">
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
        {onDelete && step === "idle" && (
          <button
            type="button"
            class="button-secondary listen-delete"
            ref={deleteButton}
            aria-label={`Delete the listen of ${title}${valid ? `, ${fullTime(when, timeZone)}` : ""}`}
            onClick={() => setStep("confirm")}
          >
            Delete
          </button>
        )}
      </div>
      {onDelete && step !== "idle" && (
        <div class="confirm listen-confirm" role="group" aria-label="Confirm deletion">
          <p>Delete this listen of {title}? It leaves your history, charts and counts.</p>
          <button type="button" class="button-danger" disabled={step === "busy"} onClick={remove} ref={confirmButton}>
            Delete listen
          </button>
          <button type="button" class="button-secondary" disabled={step === "busy"} onClick={() => setStep("idle")}>
            Keep it
          </button>
        </div>
      )}
      {error && <Notice kind="error">{error}</Notice>}
    </li>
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
  kind: "artist" | "track" | "album";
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
