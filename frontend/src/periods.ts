// The periods a chart can cover, and the query each one asks the API for. The calendar periods
// ("this week", from Monday) are left to the server, which counts them in the charted user's own
// time zone; a custom period is two calendar days picked by the viewer, turned into instants at
// the start of those days in the viewer's time zone.

export type PeriodName = "week" | "month" | "year" | "all" | "custom";

export interface Period {
  name: PeriodName;
  // Calendar days "YYYY-MM-DD", both included; used only by "custom".
  from?: string;
  to?: string;
}

export const kPeriodChoices: Array<{ name: PeriodName; label: string }> = [
  { name: "week", label: "This week" },
  { name: "month", label: "This month" },
  { name: "year", label: "This year" },
  { name: "all", label: "All time" },
  { name: "custom", label: "Custom" },
];

export const kPickBothDays = "Pick a first and a last day.";
export const kDaysReversed = "The first day must not be after the last day.";

const kDay = /^(\d{4})-(\d{2})-(\d{2})$/;

interface CivilDay {
  year: number;
  month: number;
  day: number;
}

function parseDay(text: string | undefined): CivilDay | null {
  const m = kDay.exec(text ?? "");
  if (!m) return null;
  const [year, month, day] = [Number(m[1]), Number(m[2]), Number(m[3])];
  const check = new Date(Date.UTC(year, month - 1, day));
  if (check.getUTCFullYear() !== year || check.getUTCMonth() !== month - 1 || check.getUTCDate() !== day) return null;
  return { year, month, day };
}

const partFormatters = new Map<string, Intl.DateTimeFormat>();
function parts(instant: number, timeZone: string): CivilDay & { hour: number; minute: number } {
  let format = partFormatters.get(timeZone);
  if (format === undefined) {
    format = new Intl.DateTimeFormat("en-CA", {
      timeZone,
      year: "numeric",
      month: "2-digit",
      day: "2-digit",
      hour: "2-digit",
      minute: "2-digit",
      hourCycle: "h23",
    });
    partFormatters.set(timeZone, format);
  }
  const got = format.formatToParts(new Date(instant));
  const value = (type: string) => Number(got.find((p) => p.type === type)?.value);
  return {
    year: value("year"),
    month: value("month"),
    day: value("day"),
    hour: value("hour"),
    minute: value("minute"),
  };
}

// How far `timeZone`'s wall clock is ahead of UTC at `instant`, in milliseconds.
function offsetAt(instant: number, timeZone: string): number {
  const p = parts(instant, timeZone);
  const wall = Date.UTC(p.year, p.month - 1, p.day, p.hour, p.minute);
  return wall - Math.floor(instant / 60_000) * 60_000;
}

// The instant (ms since the epoch) at which the calendar day `day` begins in `timeZone`. Where
// the zone skips midnight (a change to summer time at 00:00) the day begins at the change.
export function startOfDay(day: CivilDay, timeZone: string): number {
  const wall = Date.UTC(day.year, day.month - 1, day.day);
  const candidates = new Set<number>();
  for (const probe of [wall - 86_400_000, wall, wall + 86_400_000]) {
    candidates.add(wall - offsetAt(probe, timeZone));
  }
  let best: number | null = null;
  for (const instant of candidates) {
    const p = parts(instant, timeZone);
    if (p.year !== day.year || p.month !== day.month || p.day !== day.day) continue;
    // The earliest instant of the day: one minute earlier must be the day before.
    const before = parts(instant - 60_000, timeZone);
    if (before.day === day.day) continue;
    if (best === null || instant < best) best = instant;
  }
  // No offset of the zone lands inside the day: fall back to UTC midnight rather than fail.
  return best ?? wall;
}

function nextDay(day: CivilDay): CivilDay {
  const next = new Date(Date.UTC(day.year, day.month - 1, day.day + 1));
  return { year: next.getUTCFullYear(), month: next.getUTCMonth() + 1, day: next.getUTCDate() };
}

function rfc3339(instant: number): string {
  return new Date(instant).toISOString().replace(/\.000Z$/, "Z");
}

export type PeriodQuery = { ok: true; query: string } | { ok: false; error: string };

// The query parameters of `period` (without "?"), e.g. "range=week" or "from=…&to=…". "all"
// without a limit asks nothing, so the answer is the chart as it always was.
export function periodQuery(period: Period, timeZone: string, limit?: number): PeriodQuery {
  const params = new URLSearchParams();
  if (period.name === "custom") {
    const first = parseDay(period.from);
    const last = parseDay(period.to);
    if (!first || !last) return { ok: false, error: kPickBothDays };
    const from = startOfDay(first, timeZone);
    const to = startOfDay(nextDay(last), timeZone);
    if (to <= from) return { ok: false, error: kDaysReversed };
    params.set("from", rfc3339(from));
    params.set("to", rfc3339(to));
  } else if (period.name !== "all") {
    params.set("range", period.name);
  }
  if (limit !== undefined) params.set("limit", String(limit));
  return { ok: true, query: params.toString() };
}

// The period a page address names (?period=week, ?period=custom&from=…&to=…); all time when
// it names none or one this page does not know.
export function periodFromSearch(search: URLSearchParams): Period {
  const name = search.get("period");
  if (name === "custom") return { name, from: search.get("from") ?? "", to: search.get("to") ?? "" };
  if (name === "week" || name === "month" || name === "year") return { name };
  return { name: "all" };
}

// The inverse of periodFromSearch, written into `search` (other parameters stay).
export function periodIntoSearch(period: Period, search: URLSearchParams): URLSearchParams {
  const next = new URLSearchParams(search);
  for (const key of ["period", "from", "to"]) next.delete(key);
  if (period.name !== "all") next.set("period", period.name);
  if (period.name === "custom") {
    next.set("from", period.from ?? "");
    next.set("to", period.to ?? "");
  }
  return next;
}

// Today's calendar day "YYYY-MM-DD" in `timeZone`, for the date pickers' defaults.
export function today(now: Date, timeZone: string): string {
  const p = parts(now.getTime(), timeZone);
  return `${p.year}-${String(p.month).padStart(2, "0")}-${String(p.day).padStart(2, "0")}`;
}
