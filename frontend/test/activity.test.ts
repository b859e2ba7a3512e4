import assert from "node:assert/strict";
import { test } from "node:test";

import { activityQuery, bars, bucketLabel, labelledBars, scaleTop } from "../src/activity.ts";

test("each bucket size asks for its window ending now", () => {
  const now = new Date("2024-03-10T12:34:56.789Z");
  const cases: Array<{ bucket: "day" | "week" | "month"; expected: string }> = [
    { bucket: "day", expected: "bucket=day&from=2024-02-10T12%3A34%3A56Z&to=2024-03-10T12%3A34%3A57Z" },
    { bucket: "week", expected: "bucket=week&from=2023-09-17T12%3A34%3A56Z&to=2024-03-10T12%3A34%3A57Z" },
    { bucket: "month", expected: "bucket=month&from=2022-04-01T12%3A34%3A56Z&to=2024-03-10T12%3A34%3A57Z" },
  ];
  for (const c of cases) assert.equal(activityQuery(c.bucket, now), c.expected, c.bucket);
});

test("the scale tops at a round number at or above the largest count", () => {
  const cases: Array<[number, number]> = [
    [0, 1],
    [-3, 1],
    [Number.NaN, 1],
    [1, 1],
    [3, 5],
    [5, 5],
    [6, 10],
    [11, 20],
    [20, 20],
    [21, 50],
    [999, 1000],
    [1001, 2000],
  ];
  for (const [largest, expected] of cases) assert.equal(scaleTop(largest), expected, String(largest));
});

test("buckets become bars on that scale, bad counts as 0", () => {
  const graph = bars(
    [
      { date: "2024-03-04", start: "2024-03-03T23:00:00Z", listens: 3 },
      { date: "2024-03-11", start: "2024-03-10T23:00:00Z", listens: 0 },
      { date: "2024-03-18", start: "2024-03-17T23:00:00Z", listens: 10 },
      { date: "2024-03-25", start: "2024-03-24T23:00:00Z", listens: Number.NaN },
    ],
    "week",
  );
  assert.deepEqual(graph, {
    top: 10,
    bars: [
      { label: "4 Mar", listens: 3, height: 0.3 },
      { label: "11 Mar", listens: 0, height: 0 },
      { label: "18 Mar", listens: 10, height: 1 },
      { label: "25 Mar", listens: 0, height: 0 },
    ],
  });
  assert.deepEqual(bars(null, "day"), { top: 1, bars: [] });
});

test("bucket labels name the day, the week's Monday or the month", () => {
  const cases: Array<[string, "day" | "week" | "month", string]> = [
    ["2024-03-01", "day", "1 Mar"],
    ["2024-12-30", "week", "30 Dec"],
    ["2024-02-01", "month", "Feb 2024"],
    ["2024-13-01", "month", "2024-13-01"],
    ["soon", "day", "soon"],
  ];
  for (const [date, bucket, expected] of cases) assert.equal(bucketLabel(date, bucket), expected, date);
});

test("labels are spread over the bars, the last one always labelled", () => {
  assert.deepEqual([...labelledBars(30, 6)].sort((a, b) => a - b), [4, 9, 14, 19, 24, 29]);
  assert.deepEqual([...labelledBars(3, 6)].sort((a, b) => a - b), [0, 1, 2]);
  assert.deepEqual([...labelledBars(0, 6)], []);
});
