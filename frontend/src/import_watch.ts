// An import through the API: the upload, then its status read again until it is done or has
// failed. The server runs the import in the background and keeps its status for a day.

import type { Api, ImportReport, ImportStatus } from "./api/endpoints.ts";

export const kFormats: Array<{ value: string; label: string }> = [
  { value: "", label: "Detect from the file" },
  { value: "listenbrainz", label: "ListenBrainz export" },
  { value: "spotify", label: "Spotify extended streaming history" },
  { value: "lastfm-csv", label: "Last.fm scrobbles (CSV)" },
  { value: "scrobbler-log", label: "Audioscrobbler .scrobbler.log" },
  { value: "tunelark", label: "tunelark export" },
];

export const kNoImportId = "The server did not say which import it started.";
// The server closes the connection on a body past its limit, which reads as no answer at all.
export const kUploadCut =
  "The upload was cut off: the file may be larger than this server accepts, or the connection was lost.";

export type Wait = (ms: number) => Promise<void>;
const realWait: Wait = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// Quick at first, so a small file's report shows at once, then every few seconds.
export function pollDelay(round: number): number {
  return Math.min(5000, 500 * 2 ** Math.min(round, 4));
}

// Status reads in a row that may go unanswered (about a minute) before the page gives up.
const kMaxMisses = 12;

export type WatchEnd = { ok: true; status: ImportStatus } | { ok: false; error: string };

// Uploads `file` and follows the import until it ends; `onStatus` sees every status read.
// `stopped` ends the watch early (the page was left): the import goes on on the server.
export async function uploadAndWatch(
  api: Api,
  file: Blob,
  format: string,
  dryRun: boolean,
  onStatus: (status: ImportStatus) => void,
  stopped: () => boolean = () => false,
  wait: Wait = realWait,
): Promise<WatchEnd> {
  const started = await api.startImport(file, format, dryRun);
  if (!started.ok) return { ok: false, error: started.kind === "network" ? kUploadCut : started.error };
  const id = started.data.import;
  if (typeof id !== "string" || id === "") return { ok: false, error: kNoImportId };
  onStatus({ import: id, state: started.data.state ?? "queued", dry_run: dryRun, done: 0, total: 0 });
  let misses = 0;
  for (let round = 0; ; round++) {
    await wait(pollDelay(round));
    if (stopped()) return { ok: false, error: "" };
    const status = await api.importStatus(id);
    // A lost answer is asked again for a while; the import does not depend on this page.
    if (!status.ok) {
      if ((status.kind === "network" || status.status === 429) && ++misses < kMaxMisses) continue;
      return { ok: false, error: status.error };
    }
    misses = 0;
    onStatus(status.data);
    if (status.data.state === "done" || status.data.state === "failed") return { ok: true, status: status.data };
  }
}

// The skipped reasons, most frequent first (then by name).
export function skippedReasons(report: ImportReport): Array<{ reason: string; count: number }> {
  const reasons = report.skipped?.reasons ?? {};
  return Object.entries(reasons)
    .filter(([, count]) => typeof count === "number")
    .map(([reason, count]) => ({ reason, count }))
    .sort((a, b) => b.count - a.count || a.reason.localeCompare(b.reason));
}

// "1,204 of 5,000" while the total is known, "1,204" before.
export function progressText(done: number, total: number, format: (n: number) => string): string {
  return total > 0 ? `${format(done)} of ${format(total)}` : format(done);
}
