// A user's whole history, page by page: newer and older pages by cursor, the page size, and
// (in one's own history) removing a listen.

import { useEffect, useState } from "preact/hooks";

import type { History, Listen } from "../api/endpoints.ts";
import type { ApiResult } from "../api/errors.ts";
import { ListenList } from "../components/music.tsx";
import { type Load, Notice, useLoad, useTitle } from "../components/ui.tsx";
import { useApp } from "../context.ts";
import { formatCount, plural } from "../format.ts";
import {
  type HistoryPosition,
  historyQuery,
  kNewest,
  kPageSizes,
  moves,
  newer,
  older,
  pageSize,
} from "../history_cursor.ts";
import { Link } from "../router.tsx";

// Your own history (`username` absent) or another user's, by name.
export function HistoryPage({ username }: { username?: string }) {
  const { api, viewer } = useApp();
  const own = username === undefined || username === viewer?.claims.username;
  const name = username ?? viewer?.claims.username ?? "";
  useTitle(own ? "Your listens" : `Listens of ${name}`);
  const [profile] = useLoad(
    async (): Promise<ApiResult<string>> => {
      if (username === undefined) return { ok: true, data: viewer?.claims.sub ?? "" };
      const answer = await api.profile(username);
      return answer.ok ? { ok: true, data: answer.data.uuid } : answer;
    },
    [username ?? "", viewer?.claims.sub ?? ""],
  );
  if (profile.state === "error") {
    return (
      <div class="page">
        <h1>{name}</h1>
        <Notice kind="error">{profile.error}</Notice>
      </div>
    );
  }
  return (
    <div class="page history">
      <header class="page-head">
        <h1>{own ? "Your listens" : `Listens of ${name}`}</h1>
        <p class="page-links">
          <Link href={own ? "/" : `/profile/${encodeURIComponent(name)}`}>{own ? "Back to the dashboard" : `Back to ${name}`}</Link>
        </p>
      </header>
      {profile.state === "ok" && <Pages user={profile.data} own={own} />}
    </div>
  );
}

function positionFromAddress(): HistoryPosition {
  const before = new URLSearchParams(location.search).get("before");
  return before ? { before, newer: [] } : kNewest;
}

function Pages({ user, own }: { user: string; own: boolean }) {
  const { api } = useApp();
  const [position, setPosition] = useState<HistoryPosition>(positionFromAddress);
  const [limit, setLimit] = useState(() => pageSize(new URLSearchParams(location.search).get("limit")));
  // Listens removed here; the page answer stays as it came.
  const [removed, setRemoved] = useState<Set<string>>(() => new Set());
  const [said, setSaid] = useState<string | null>(null);
  const [load] = useLoad(() => api.historyPage(user, historyQuery(position, limit)), [user, position.before, limit]);

  // The address names the page shown, so a reload or a link comes back to it.
  useEffect(() => {
    const search = new URLSearchParams(location.search);
    if (position.before === null) search.delete("before");
    else search.set("before", position.before);
    search.set("limit", String(limit));
    history.replaceState(history.state, "", `${location.pathname}?${search}`);
  }, [position.before, limit]);

  const page: Load<History> = load;
  const next = page.state === "ok" ? page.data.meta?.next : null;
  const can = moves(position, next);
  // A new page's answer already leaves out what was removed here.
  const go = (to: HistoryPosition) => {
    setPosition(to);
    setRemoved(new Set());
    setSaid(null);
    window.scrollTo(0, 0);
  };
  const listens: Load<Listen[]> =
    page.state === "ok" ? { state: "ok", data: (page.data.items ?? []).filter((l) => !removed.has(l.uuid)) } : page;
  const total = page.state === "ok" ? Math.max(0, (page.data.meta?.total ?? 0) - removed.size) : null;

  const remove = async (listen: Listen): Promise<string | null> => {
    const answer = await api.deleteListen(listen.uuid);
    if (!answer.ok) return answer.error;
    setRemoved((before) => new Set(before).add(listen.uuid));
    setSaid(`Deleted the listen of ${listen.track.name || "Unknown"}.`);
    return null;
  };

  const nav = (where: string) => (
    <nav class="pager" aria-label={`History pages, ${where}`}>
      <button type="button" class="button-secondary" disabled={!can.newer && !can.newest} onClick={() => go(can.newer ? newer(position) : kNewest)}>
        {can.newest ? "Newest" : "Newer"}
      </button>
      <button type="button" class="button-secondary" disabled={!can.older} onClick={() => go(older(position, next))}>
        Older
      </button>
    </nav>
  );

  return (
    <>
      <div class="history-bar">
        <p class="listen-count" aria-live="polite">
          {total === null ? "\u00a0" : plural(total, "listen", "listens")}
        </p>
        <div class="field field-inline">
          <label for="page-size">Listens a page</label>
          <select
            id="page-size"
            value={String(limit)}
            onChange={(e) => {
              setLimit(pageSize((e.currentTarget as HTMLSelectElement).value));
              go(kNewest);
            }}
          >
            {kPageSizes.map((n) => (
              <option key={n} value={String(n)}>
                {formatCount(n)}
              </option>
            ))}
          </select>
        </div>
      </div>
      {nav("top")}
      {said && <Notice kind="success">{said}</Notice>}
      <ListenList
        load={listens}
        empty={position.before === null ? <p>No listens yet.</p> : <p>No older listens.</p>}
        onDelete={own ? remove : undefined}
      />
      {page.state === "ok" && (page.data.items ?? []).length > 0 && nav("bottom")}
    </>
  );
}
