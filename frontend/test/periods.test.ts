import assert from "node:assert/strict";
import { test } from "node:test";

import {
  kDaysReversed,
  kPickBothDays,
  type Period,
  periodFromSearch,
  periodIntoSearch,
  periodQuery,
  startOfDay,
  today,
} from "../src/periods.ts";

test("a period asks the API for its range, or for the instants its picked days begin", () => {
  const cases: Array<{ period: Period; zone: string; limit?: number; expected: string }> = [
    // All time without a limit asks nothing: the chart as it always was.
    { period: { name: "all" }, zone: "UTC", expected: "" },
    { period: { name: "all" }, zone: "UTC", limit: 50, expected: "limit=50" },
    // Calendar periods are the server's to count, in the charted user's own zone.
    { period: { name: "week" }, zone: "Asia/Tokyo", expected: "range=week" },
    { period: { name: "month" }, zone: "UTC", limit: 25, expected: "range=month&limit=25" },
    { period: { name: "year" }, zone: "UTC", expected: "range=year" },
    // Both days count whole: `to` is the start of the day after the last one.
    {
      period: { name: "custom", from: "2024-03-01", to: "2024-03-31" },
      zone: "UTC",
      expected: "from=2024-03-01T00%3A00%3A00Z&to=2024-04-01T00%3A00%3A00Z",
    },
    // Berlin midnight is 23:00 UTC in winter and 22:00 UTC in summer (the change was on 31 March).
    {
      period: { name: "custom", from: "2024-03-01", to: "2024-03-31" },
      zone: "Europe/Berlin",
      expected: "from=2024-02-29T23%3A00%3A00Z&to=2024-03-31T22%3A00%3A00Z",
    },
    // One day is a period of its own.
    {
      period: { name: "custom", from: "2024-10-27", to: "2024-10-27" },
      zone: "Europe/Berlin",
      expected: "from=2024-10-26T22%3A00%3A00Z&to=2024-10-27T23%3A00%3A00Z",
    },
    // East of UTC the local day begins the evening before.
    {
      period: { name: "custom", from: "2024-01-01", to: "2024-01-01" },
      zone: "Pacific/Auckland",
      limit: 100,
      expected: "from=2023-12-31T11%3A00%3A00Z&to=2024-01-01T11%3A00%3A00Z&limit=100",
    },
  ];
  for (const c of cases) {
    const got = periodQuery(c.period, c.zone, c.limit);
    assert.deepEqual(got, { ok: true, query: c.expected }, `${JSON.stringify(c.period)} in ${c.zone}`);
  }
});

test("a custom period without two good days, or with the days reversed, is refused before asking", () => {
  const cases: Array<{ from?: string; to?: string; expected: string }> = [
    { from: "", to: "2024-03-31", expected: kPickBothDays },
    { from: "2024-03-01", expected: kPickBothDays },
    { from: "2024-02-30", to: "2024-03-31", expected: kPickBothDays },
    { from: "2024-3-1", to: "2024-03-31", expected: kPickBothDays },
    { from: "2024-03-31", to: "2024-03-01", expected: kDaysReversed },
  ];
  for (const c of cases) {
    const got = periodQuery({ name: "custom", from: c.from, to: c.to }, "UTC");
    assert.deepEqual(got, { ok: false, error: c.expected }, JSON.stringify(c));
  }
});

test("a day begins at local midnight, or at the change where the zone skips midnight", () => {
  const cases: Array<{ day: [number, number, number]; zone: string; expected: string }> = [
    { day: [2024, 3, 31], zone: "Europe/Berlin", expected: "2024-03-30T23:00:00.000Z" },
    { day: [2024, 4, 1], zone: "Europe/Berlin", expected: "2024-03-31T22:00:00.000Z" },
    { day: [2024, 11, 3], zone: "America/New_York", expected: "2024-11-03T04:00:00.000Z" },
    { day: [2024, 11, 4], zone: "America/New_York", expected: "2024-11-04T05:00:00.000Z" },
    // Sao Paulo moved its clocks from 00:00 to 01:00 on 4 November 2018: that day began at 03:00 UTC.
    { day: [2018, 11, 4], zone: "America/Sao_Paulo", expected: "2018-11-04T03:00:00.000Z" },
    // Half-hour and quarter-hour zones.
    { day: [2024, 6, 1], zone: "Asia/Kolkata", expected: "2024-05-31T18:30:00.000Z" },
    { day: [2024, 6, 1], zone: "Asia/Kathmandu", expected: "2024-05-31T18:15:00.000Z" },
    { day: [2024, 6, 1], zone: "UTC", expected: "2024-06-01T00:00:00.000Z" },
  ];
  for (const c of cases) {
    const [year, month, day] = c.day;
    assert.equal(new Date(startOfDay({ year, month, day }, c.zone)).toISOString(), c.expected, `${c.day} ${c.zone}`);
  }
});

test("the period travels in the page address and back", () => {
  const cases: Array<{ period: Period; address: string }> = [
    { period: { name: "all" }, address: "top=25" },
    { period: { name: "week" }, address: "top=25&period=week" },
    { period: { name: "custom", from: "2024-03-01", to: "2024-03-31" }, address: "top=25&period=custom&from=2024-03-01&to=2024-03-31" },
  ];
  for (const c of cases) {
    const written = periodIntoSearch(c.period, new URLSearchParams("top=25&period=year&from=x"));
    assert.equal(written.toString(), c.address);
    assert.deepEqual(periodFromSearch(written), c.period);
  }
  assert.deepEqual(periodFromSearch(new URLSearchParams("period=decade")), { name: "all" });
});

test("today is the viewer's calendar day", () => {
  const now = new Date("2024-03-09T23:30:00Z");
  assert.equal(today(now, "UTC"), "2024-03-09");
  assert.equal(today(now, "Europe/Berlin"), "2024-03-10");
  assert.equal(today(now, "America/Los_Angeles"), "2024-03-09");
});
