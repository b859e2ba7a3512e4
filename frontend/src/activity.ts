// The listening-activity graph: which window of time each bucket size shows, and how the
// buckets the API answers become bars and labels. The API buckets in the charted user's own
// time zone and lists every bucket (0 when empty), so this side neither aligns nor fills.

export type BucketSize = "day" | "week" | "month";

export interface ActivityItem {
  date: string; // the bucket's first calendar day, "YYYY-MM-DD", in the user's time zone
  start: string;
  listens: number;
}

export const kActivityChoices: Array<{ bucket: BucketSize; label: string }> = [
  { bucket: "day", label: "Last 30 days" },
  { bucket: "week", label: "Last 26 weeks" },
  { bucket: "month", label: "Last 24 months" },
];

const kDayMs = 86_400_000;

// The query for the window ending now; the server counts whole buckets from the one holding
// `from` to the one holding the last instant before `to`.
export function activityQuery(bucket: BucketSize, now: Date): string {
  const to = now.getTime();
  let from: number;
  if (bucket === "day") from = to - 29 * kDayMs;
  else if (bucket === "week") from = to - 25 * 7 * kDayMs;
  else {
    const start = new Date(now);
    start.setUTCDate(1);
    start.setUTCMonth(start.getUTCMonth() - 23);
    from = start.getTime();
  }
  const iso = (ms: number) => new Date(ms).toISOString().replace(/\.\d{3}Z$/, "Z");
  return new URLSearchParams({ bucket, from: iso(from), to: iso(to + 1000) }).toString();
}

const kMonths = ["Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"];

// "4 Mar" for a day or a week (its Monday), "Mar 2024" for a month; the text as it came when
// it is not a date.
export function bucketLabel(date: string, bucket: BucketSize): string {
  const m = /^(\d{4})-(\d{2})-(\d{2})$/.exec(date);
  if (!m || Number(m[2]) < 1 || Number(m[2]) > 12) return date;
  const month = kMonths[Number(m[2]) - 1];
  if (bucket === "month") return `${month} ${m[1]}`;
  return `${Number(m[3])} ${month}`;
}

// A round top for the scale, at or above the largest count: 1, 2, 5, 10, 20, 50, …
export function scaleTop(largest: number): number {
  if (!(largest > 0)) return 1;
  let step = 1;
  for (;;) {
    for (const factor of [1, 2, 5]) {
      if (step * factor >= largest) return step * factor;
    }
    step *= 10;
  }
}

export interface Bar {
  label: string;
  listens: number;
  height: number; // 0..1 of the scale
}

export function bars(items: ActivityItem[] | null | undefined, bucket: BucketSize): { top: number; bars: Bar[] } {
  const list = Array.isArray(items) ? items : [];
  const counts = list.map((item) => (Number.isFinite(item.listens) && item.listens > 0 ? item.listens : 0));
  const top = scaleTop(Math.max(0, ...counts));
  return {
    top,
    bars: list.map((item, i) => ({ label: bucketLabel(item.date, bucket), listens: counts[i], height: counts[i] / top })),
  };
}

// Which bars carry a label under the graph: at most about `room` of them, evenly spread,
// the last one always.
export function labelledBars(count: number, room: number): Set<number> {
  const shown = new Set<number>();
  if (count <= 0) return shown;
  const every = Math.max(1, Math.ceil(count / Math.max(1, room)));
  for (let i = count - 1; i >= 0; i -= every) shown.add(i);
  return shown;
}
