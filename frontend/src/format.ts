// How times and numbers read on the pages. Everything takes the viewer's time zone explicitly,
// so that a listen shows the same wall-clock time and calendar day wherever the page runs.

const kLocale = "en-GB";

// Building a formatter costs far more than using one, and a page of listens formats hundreds of
// times: one formatter per locale, zone and options.
const formatters = new Map<string, Intl.DateTimeFormat>();
function formatter(locale: string, options: Intl.DateTimeFormatOptions): Intl.DateTimeFormat {
  const key = locale + JSON.stringify(options);
  let made = formatters.get(key);
  if (made === undefined) {
    made = new Intl.DateTimeFormat(locale, options);
    formatters.set(key, made);
  }
  return made;
}

// The calendar date of `when` in `timeZone` as a day number, for counting calendar days.
function dayNumber(when: Date, timeZone: string): number {
  const parts = formatter("en-CA", {
    timeZone,
    year: "numeric",
    month: "2-digit",
    day: "2-digit",
  }).formatToParts(when);
  const get = (type: string) => Number(parts.find((p) => p.type === type)?.value);
  return Math.floor(Date.UTC(get("year"), get("month") - 1, get("day")) / 86_400_000);
}

function yearIn(when: Date, timeZone: string): string {
  return formatter(kLocale, { timeZone, year: "numeric" }).format(when);
}

// A zone the runtime knows, else UTC; an empty setting means UTC, as on the server.
export function usableTimeZone(name: string | null | undefined): string {
  if (!name) return "UTC";
  try {
    new Intl.DateTimeFormat(kLocale, { timeZone: name });
    return name;
  } catch {
    return "UTC";
  }
}

export function browserTimeZone(): string {
  return usableTimeZone(Intl.DateTimeFormat().resolvedOptions().timeZone);
}

// "just now", "3 minutes ago", "5 hours ago", "yesterday", "4 days ago", then the date
// ("12 Mar", with the year when it is not this year's). Days are counted in `timeZone`.
export function relativeTime(when: Date, now: Date, timeZone: string): string {
  const seconds = Math.round((now.getTime() - when.getTime()) / 1000);
  if (seconds < 0) return fullDate(when, now, timeZone);
  if (seconds < 45) return "just now";
  const minutes = Math.round(seconds / 60);
  if (minutes < 60) return minutes === 1 ? "1 minute ago" : `${minutes} minutes ago`;
  const hours = Math.floor(minutes / 60);
  const days = dayNumber(now, timeZone) - dayNumber(when, timeZone);
  if (hours < 12 || days === 0) return hours === 1 ? "1 hour ago" : `${hours} hours ago`;
  if (days === 1) return "yesterday";
  if (days < 7) return `${days} days ago`;
  return fullDate(when, now, timeZone);
}

function fullDate(when: Date, now: Date, timeZone: string): string {
  const sameYear = yearIn(when, timeZone) === yearIn(now, timeZone);
  return formatter(kLocale, {
    timeZone,
    day: "numeric",
    month: "short",
    year: sameYear ? undefined : "numeric",
  }).format(when);
}

// The full time for a tooltip: "Sunday 10 March 2024, 01:30 CET".
// Built from parts: the punctuation between them differs between ICU versions.
export function fullTime(when: Date, timeZone: string): string {
  const parts = formatter(kLocale, {
    timeZone,
    weekday: "long",
    day: "numeric",
    month: "long",
    year: "numeric",
    hour: "2-digit",
    minute: "2-digit",
    hourCycle: "h23",
    timeZoneName: "short",
  }).formatToParts(when);
  const get = (type: string) => parts.find((p) => p.type === type)?.value ?? "";
  return (
    `${get("weekday")} ${get("day")} ${get("month")} ${get("year")}, ` +
    `${get("hour")}:${get("minute")} ${get("timeZoneName")}`
  );
}

export function formatCount(value: number): string {
  return new Intl.NumberFormat(kLocale).format(value);
}

export function plural(count: number, one: string, many: string): string {
  return `${formatCount(count)} ${count === 1 ? one : many}`;
}

// "3:07" for a track length in seconds; empty for an unknown length.
export function formatLength(seconds: number): string {
  if (!Number.isFinite(seconds) || seconds <= 0) return "";
  const whole = Math.round(seconds);
  const minutes = Math.floor(whole / 60);
  const rest = whole % 60;
  return `${minutes}:${rest.toString().padStart(2, "0")}`;
}

// Every IANA zone the browser knows, for the time-zone picker.
export function knownTimeZones(): string[] {
  const intl = Intl as unknown as { supportedValuesOf?: (key: string) => string[] };
  const zones = intl.supportedValuesOf ? intl.supportedValuesOf("timeZone") : [];
  return zones.includes("UTC") ? zones : ["UTC", ...zones];
}
