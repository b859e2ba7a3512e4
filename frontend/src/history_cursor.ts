// Where a reader is in a paged history. The API pages only backwards in time: each page names
// the `before` of the next older page (`meta.next`, null on the oldest). Going newer again means
// going back to a cursor already seen, so the cursors of the pages above are kept on a stack;
// deep pages are reached only by cursors, never by counting rows.

export interface HistoryPosition {
  // The cursor of the page shown: null for the newest page.
  before: string | null;
  // The cursors of the newer pages, newest first; the last one is the page just above.
  newer: Array<string | null>;
}

export const kNewest: HistoryPosition = { before: null, newer: [] };

export function older(position: HistoryPosition, next: string | null | undefined): HistoryPosition {
  if (!next) return position;
  return { before: next, newer: [...position.newer, position.before] };
}

export function newer(position: HistoryPosition): HistoryPosition {
  if (position.newer.length === 0) return kNewest;
  return { before: position.newer[position.newer.length - 1], newer: position.newer.slice(0, -1) };
}

// What the buttons offer. A page opened from an address with a cursor (a reload, a link) knows
// no pages above it: it offers the newest page instead of the one just above.
export function moves(position: HistoryPosition, next: string | null | undefined) {
  return {
    older: Boolean(next),
    newer: position.newer.length > 0,
    newest: position.before !== null && position.newer.length === 0,
  };
}

// The query of the page at `position` with `limit` listens a page.
export function historyQuery(position: HistoryPosition, limit: number): string {
  const params = new URLSearchParams({ limit: String(limit) });
  if (position.before !== null) params.set("before", position.before);
  return params.toString();
}

export const kPageSizes = [25, 50, 100, 250];
export const kDefaultPageSize = 50;

// The page size an address names, or the default for anything else.
export function pageSize(text: string | null): number {
  const value = Number(text);
  return kPageSizes.includes(value) ? value : kDefaultPageSize;
}
