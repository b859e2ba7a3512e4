import assert from "node:assert/strict";
import { test } from "node:test";

import { formatLength, fullTime, relativeTime, usableTimeZone } from "../src/format.ts";

test("relative times count calendar days in the viewer's time zone", () => {
  const cases: Array<{ when: string; now: string; zone: string; expected: string }> = [
    { when: "2024-03-10T12:00:00Z", now: "2024-03-10T12:00:30Z", zone: "UTC", expected: "just now" },
    { when: "2024-03-10T12:00:00Z", now: "2024-03-10T12:01:10Z", zone: "UTC", expected: "1 minute ago" },
    { when: "2024-03-10T12:00:00Z", now: "2024-03-10T12:03:00Z", zone: "UTC", expected: "3 minutes ago" },
    { when: "2024-03-10T12:00:00Z", now: "2024-03-10T13:20:00Z", zone: "UTC", expected: "1 hour ago" },
    // 23:30 and 00:10 the next day in Berlin: minutes, not "yesterday".
    { when: "2024-03-09T22:30:00Z", now: "2024-03-09T23:10:00Z", zone: "Europe/Berlin", expected: "40 minutes ago" },
    // 14 hours back: the same day in UTC, the day before in Tokyo (UTC+9).
    { when: "2024-03-10T01:00:00Z", now: "2024-03-10T15:00:00Z", zone: "UTC", expected: "14 hours ago" },
    { when: "2024-03-10T01:00:00Z", now: "2024-03-10T15:00:00Z", zone: "Asia/Tokyo", expected: "yesterday" },
    // Half past midnight in Berlin is still the day before in UTC.
    { when: "2024-03-07T23:30:00Z", now: "2024-03-10T09:00:00Z", zone: "UTC", expected: "3 days ago" },
    { when: "2024-03-07T23:30:00Z", now: "2024-03-10T09:00:00Z", zone: "Europe/Berlin", expected: "2 days ago" },
    { when: "2024-03-09T20:00:00Z", now: "2024-03-10T09:00:00Z", zone: "UTC", expected: "yesterday" },
    { when: "2024-03-06T10:00:00Z", now: "2024-03-10T09:00:00Z", zone: "UTC", expected: "4 days ago" },
    { when: "2024-03-01T10:00:00Z", now: "2024-03-10T09:00:00Z", zone: "UTC", expected: "1 Mar" },
    // New Year's Eve in UTC is already next year in Auckland: the year is the viewer's.
    { when: "2023-12-31T20:00:00Z", now: "2024-03-10T09:00:00Z", zone: "UTC", expected: "31 Dec 2023" },
    { when: "2023-12-31T20:00:00Z", now: "2024-03-10T09:00:00Z", zone: "Pacific/Auckland", expected: "1 Jan" },
    // A clock ahead of the viewer's: no "in 5 minutes", the date instead.
    { when: "2024-03-10T12:05:00Z", now: "2024-03-10T12:00:00Z", zone: "UTC", expected: "10 Mar" },
  ];
  for (const c of cases) {
    const got = relativeTime(new Date(c.when), new Date(c.now), c.zone);
    assert.equal(got, c.expected, `${c.when} seen at ${c.now} in ${c.zone}`);
  }
});

test("the full time names the viewer's zone", () => {
  const when = new Date("2024-03-10T00:30:00Z");
  assert.equal(fullTime(when, "Europe/Berlin"), "Sunday 10 March 2024, 01:30 CET");
  assert.equal(fullTime(when, "UTC"), "Sunday 10 March 2024, 00:30 UTC");
});

test("unknown or empty zones fall back to UTC", () => {
  const cases: Array<[string, string]> = [
    ["", "UTC"],
    ["Europe/Berlin", "Europe/Berlin"],
    ["Mars/Olympus", "UTC"],
    ["../etc/passwd", "UTC"],
  ];
  for (const [name, expected] of cases) assert.equal(usableTimeZone(name), expected, name);
});

test("track lengths read as minutes and seconds", () => {
  const cases: Array<[number, string]> = [[0, ""], [-3, ""], [59, "0:59"], [187, "3:07"], [3600, "60:00"]];
  for (const [seconds, expected] of cases) assert.equal(formatLength(seconds), expected, String(seconds));
});
