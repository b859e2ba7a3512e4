import assert from "node:assert/strict";
import { test } from "node:test";

import { type HistoryPosition, historyQuery, kNewest, moves, newer, older, pageSize } from "../src/history_cursor.ts";

test("older and newer walk the pages by their cursors and come back to the same ones", () => {
  // Three pages: the newest names "a" as its next, "a" names "b", "b" is the oldest.
  const nextOf = (before: string | null) => (before === null ? "a" : before === "a" ? "b" : null);
  type Step = { move: "older" | "newer"; before: string | null; query: string; can: ReturnType<typeof moves> };
  const steps: Step[] = [
    { move: "older", before: "a", query: "limit=50&before=a", can: { older: true, newer: true, newest: false } },
    { move: "older", before: "b", query: "limit=50&before=b", can: { older: false, newer: true, newest: false } },
    // The oldest page names no next page: "older" stays where it is.
    { move: "older", before: "b", query: "limit=50&before=b", can: { older: false, newer: true, newest: false } },
    { move: "newer", before: "a", query: "limit=50&before=a", can: { older: true, newer: true, newest: false } },
    { move: "newer", before: null, query: "limit=50", can: { older: true, newer: false, newest: false } },
    // Newer than the newest is the newest.
    { move: "newer", before: null, query: "limit=50", can: { older: true, newer: false, newest: false } },
  ];
  let position: HistoryPosition = kNewest;
  for (const [i, s] of steps.entries()) {
    position = s.move === "older" ? older(position, nextOf(position.before)) : newer(position);
    assert.equal(position.before, s.before, `step ${i}`);
    assert.equal(historyQuery(position, 50), s.query, `step ${i}`);
    assert.deepEqual(moves(position, nextOf(position.before)), s.can, `step ${i}`);
  }
});

test("a page opened from an address with a cursor offers the newest page", () => {
  const opened: HistoryPosition = { before: "5e6f7a8b-9c0d-4e1f-a2b3-c4d5e6f7a8b9", newer: [] };
  assert.deepEqual(moves(opened, "x"), { older: true, newer: false, newest: true });
  assert.deepEqual(newer(opened), kNewest);
  assert.equal(historyQuery(opened, 25), "limit=25&before=5e6f7a8b-9c0d-4e1f-a2b3-c4d5e6f7a8b9");
});

test("only the offered page sizes are taken from an address", () => {
  const cases: Array<[string | null, number]> = [
    [null, 50],
    ["25", 25],
    ["250", 250],
    ["1000", 50],
    ["-1", 50],
    ["abc", 50],
    ["", 50],
  ];
  for (const [text, expected] of cases) assert.equal(pageSize(text), expected, String(text));
});
