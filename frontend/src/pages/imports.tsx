// Bringing a history in from a file (checked first with a dry run), and taking it out.

import { useEffect, useRef, useState } from "preact/hooks";

import type { Examples, ImportReport, ImportStatus } from "../api/endpoints.ts";
import { Notice, useTitle } from "../components/ui.tsx";
import { useApp } from "../context.ts";
import { formatCount } from "../format.ts";
import { kFormats, progressText, skippedReasons, uploadAndWatch } from "../import_watch.ts";

export function ImportExport() {
  useTitle("Import / export");
  return (
    <div class="page settings">
      <h1>Import / export</h1>
      <Import />
      <Export />
    </div>
  );
}

function Import() {
  const { api } = useApp();
  const [file, setFile] = useState<File | null>(null);
  const [format, setFormat] = useState("");
  const [dryRun, setDryRun] = useState(true);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [status, setStatus] = useState<ImportStatus | null>(null);
  const left = useRef(false);
  useEffect(
    () => () => {
      left.current = true;
    },
    [],
  );

  const run = async (wantDryRun: boolean, wantFormat: string) => {
    if (!file) {
      setError("Choose a file first.");
      return;
    }
    setBusy(true);
    setError(null);
    setStatus(null);
    const end = await uploadAndWatch(api, file, wantFormat, wantDryRun, (s) => !left.current && setStatus(s), () => left.current);
    if (left.current) return;
    setBusy(false);
    if (!end.ok) setError(end.error || null);
  };

  const report = status?.state === "done" ? status.report : undefined;
  return (
    <section class="card" aria-labelledby="import-title">
      <h2 id="import-title">Import listens</h2>
      <p class="hint">
        A ListenBrainz or tunelark export, Spotify's extended streaming history (the .zip or its files), Last.fm
        scrobbles as CSV, or a .scrobbler.log. Listens already here are not stored again.
      </p>
      <form
        class="form"
        onSubmit={(event) => {
          event.preventDefault();
          run(dryRun, format);
        }}
      >
        <div class="field">
          <label for="import-file">File</label>
          <input
            id="import-file"
            type="file"
            accept=".zip,.json,.jsonl,.csv,.log,.txt"
            onChange={(e) => setFile((e.currentTarget as HTMLInputElement).files?.[0] ?? null)}
          />
        </div>
        <div class="field">
          <label for="import-format">Format</label>
          <select id="import-format" value={format} onChange={(e) => setFormat((e.currentTarget as HTMLSelectElement).value)}>
            {kFormats.map((f) => (
              <option key={f.value} value={f.value}>
                {f.label}
              </option>
            ))}
          </select>
        </div>
        <div class="switch-row">
          <input
            id="import-dry-run"
            type="checkbox"
            checked={dryRun}
            onChange={(e) => setDryRun((e.currentTarget as HTMLInputElement).checked)}
          />
          <label for="import-dry-run">Dry run: check the file and report, store nothing</label>
        </div>
        <p>
          <button type="submit" disabled={busy}>
            {busy ? "Importing…" : "Upload"}
          </button>
        </p>
      </form>
      <Notice kind="error">{error}</Notice>
      {status && <StatusView status={status} />}
      {report && (
        <>
          <ReportView report={report} />
          {report.dry_run && (
            <p>
              <button type="button" disabled={busy} onClick={() => run(false, report.format || format)}>
                Import for real
              </button>
            </p>
          )}
        </>
      )}
    </section>
  );
}

function StatusView({ status }: { status: ImportStatus }) {
  const done = Math.max(0, status.done || 0);
  const total = Math.max(0, status.total || 0);
  if (status.state === "failed") return <Notice kind="error">{status.error || "The import failed."}</Notice>;
  if (status.state === "done") {
    return (
      <Notice kind="success">
        {status.dry_run ? "Dry run finished: nothing was stored." : "Import finished."}
      </Notice>
    );
  }
  return (
    <div class="import-progress">
      <label for="import-bar">{status.state === "queued" ? "Waiting to start…" : "Importing…"}</label>
      <progress id="import-bar" max={total > 0 ? total : undefined} value={total > 0 ? Math.min(done, total) : undefined} />
      <span class="hint">{progressText(done, total, formatCount)} entries</span>
    </div>
  );
}

function ExampleList({ title, examples }: { title: string; examples?: Examples<string> }) {
  const count = examples?.count ?? 0;
  const list = (examples?.examples ?? []).filter((e) => typeof e === "string");
  return (
    <div>
      <dt>{title}</dt>
      <dd>
        {formatCount(count)}
        {list.length > 0 && <span class="hint"> — e.g. {list.join(", ")}</span>}
      </dd>
    </div>
  );
}

function ReportView({ report }: { report: ImportReport }) {
  const reasons = skippedReasons(report);
  const examples = report.skipped?.examples ?? [];
  const figures: Array<[string, number]> = [
    ["Read", report.read],
    ["New", report.new],
    ["Already here", report.present],
    ["Deleted before", report.deleted_before ?? 0],
    [report.dry_run ? "Stored (dry run)" : "Stored", report.stored],
    ["Skipped", report.skipped?.count ?? 0],
  ];
  return (
    <div class="import-report" aria-labelledby="report-title">
      <h3 id="report-title">{report.dry_run ? "What an import would do" : "What the import did"}</h3>
      <dl class="stats">
        {figures.map(([label, value]) => (
          <div key={label} class="stat">
            <dt>{label}</dt>
            <dd>{formatCount(Number(value) || 0)}</dd>
          </div>
        ))}
      </dl>
      {reasons.length > 0 && (
        <>
          <h4>Skipped</h4>
          <ul class="reasons">
            {reasons.map((r) => (
              <li key={r.reason}>
                {r.reason}: {formatCount(r.count)}
              </li>
            ))}
          </ul>
          {examples.length > 0 && (
            <table class="examples">
              <caption>Examples of skipped entries</caption>
              <thead>
                <tr>
                  <th scope="col">File</th>
                  <th scope="col">Entry</th>
                  <th scope="col">Reason</th>
                </tr>
              </thead>
              <tbody>
                {examples.map((e, i) => (
                  <tr key={i}>
                    <td>{e.file}</td>
                    <td>{e.entry}</td>
                    <td>{e.reason}</td>
                  </tr>
                ))}
              </tbody>
            </table>
          )}
        </>
      )}
      <dl class="facts">
        <ExampleList title="New artists" examples={report.new_artists} />
        <ExampleList title="New albums" examples={report.new_albums} />
        <ExampleList title="New tracks" examples={report.new_tracks} />
      </dl>
    </div>
  );
}

// The export route needs the access token, which a plain link cannot carry: the file is
// fetched with it and handed to the browser as a download.
function Export() {
  const { api } = useApp();
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const download = async () => {
    setBusy(true);
    setError(null);
    const answer = await api.exportHistory();
    setBusy(false);
    if (!answer.ok) {
      setError(answer.error);
      return;
    }
    const url = URL.createObjectURL(answer.data);
    const link = document.createElement("a");
    link.href = url;
    link.download = "tunelark-export.jsonl";
    document.body.appendChild(link);
    link.click();
    link.remove();
    window.setTimeout(() => URL.revokeObjectURL(url), 60_000);
  };
  return (
    <section class="card" aria-labelledby="export-title">
      <h2 id="export-title">Export</h2>
      <p class="hint">Every listen of yours as JSON lines, oldest first, readable by this importer and by tools that read ListenBrainz listens.</p>
      <p>
        <button type="button" onClick={download} disabled={busy}>
          {busy ? "Preparing the download…" : "Download my history"}
        </button>
      </p>
      <Notice kind="error">{error}</Notice>
    </section>
  );
}
