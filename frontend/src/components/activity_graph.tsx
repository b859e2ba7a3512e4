// A user's listens per day, week or month as a bar chart (SVG), with the counts also in a
// table for screen readers.

import { useState } from "preact/hooks";

import { type BucketSize, activityQuery, bars, kActivityChoices, labelledBars } from "../activity.ts";
import { useApp } from "../context.ts";
import { formatCount, plural } from "../format.ts";
import { Notice, Skeleton, useLoad } from "./ui.tsx";

export function ActivityGraph({ user }: { user: string }) {
  const { api } = useApp();
  const [bucket, setBucket] = useState<BucketSize>("day");
  const [load] = useLoad(() => api.activity(user, activityQuery(bucket, new Date())), [user, bucket]);
  const choice = kActivityChoices.find((c) => c.bucket === bucket) ?? kActivityChoices[0];
  return (
    <section aria-labelledby="activity" class="activity">
      <div class="section-head">
        <h2 id="activity">Activity</h2>
        <div class="segmented" role="group" aria-label="Activity window">
          {kActivityChoices.map((c) => (
            <button
              key={c.bucket}
              type="button"
              class={c.bucket === bucket ? "segment segment-on" : "segment"}
              aria-pressed={c.bucket === bucket}
              onClick={() => setBucket(c.bucket)}
            >
              {c.label}
            </button>
          ))}
        </div>
      </div>
      {load.state === "loading" && <Skeleton lines={1} class="skeleton-activity" />}
      {load.state === "error" && <Notice kind="error">{load.error}</Notice>}
      {load.state === "ok" && <Bars items={load.data.items} bucket={bucket} caption={choice.label} />}
    </section>
  );
}

function Bars({ items, bucket, caption }: { items: Parameters<typeof bars>[0]; bucket: BucketSize; caption: string }) {
  const graph = bars(items, bucket);
  const total = graph.bars.reduce((sum, bar) => sum + bar.listens, 0);
  if (graph.bars.length === 0) return <p class="empty">No activity to show.</p>;
  const width = 10;
  const shown = labelledBars(graph.bars.length, 6);
  return (
    <figure class="activity-figure">
      <div class="activity-plot">
        <span class="activity-top" aria-hidden="true">
          {formatCount(graph.top)}
        </span>
        <svg
          class="activity-bars"
          viewBox={`0 0 ${graph.bars.length * width} 100`}
          preserveAspectRatio="none"
          role="img"
          aria-label={`${caption}: ${plural(total, "listen", "listens")}`}
        >
          {graph.bars.map((bar, i) => (
            <rect
              key={i}
              x={i * width + 1}
              y={100 - bar.height * 100}
              width={width - 2}
              height={Math.max(bar.listens > 0 ? 1 : 0, bar.height * 100)}
            >
              <title>{`${bar.label}: ${plural(bar.listens, "listen", "listens")}`}</title>
            </rect>
          ))}
        </svg>
      </div>
      <div class="activity-axis" aria-hidden="true">
        {graph.bars.map((bar, i) => (
          <span key={i}>{shown.has(i) ? bar.label : ""}</span>
        ))}
      </div>
      <figcaption class="activity-caption">
        {caption}: {plural(total, "listen", "listens")}
      </figcaption>
      <table class="visually-hidden">
        <caption>Listens, {caption.toLowerCase()}</caption>
        <thead>
          <tr>
            <th scope="col">{bucket === "month" ? "Month" : bucket === "week" ? "Week of" : "Day"}</th>
            <th scope="col">Listens</th>
          </tr>
        </thead>
        <tbody>
          {graph.bars.map((bar, i) => (
            <tr key={i}>
              <td>{bar.label}</td>
              <td>{bar.listens}</td>
            </tr>
          ))}
        </tbody>
      </table>
    </figure>
  );
}
