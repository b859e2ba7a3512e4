// A user's listening: the dashboard (your own, behind the login) and the public profile.

import { useMemo } from "preact/hooks";

import type { History, Listen } from "../api/endpoints.ts";
import type { ApiResult } from "../api/errors.ts";
import { ChartBars, JellyfinHint, ListenList } from "../components/music.tsx";
import { type Load, Notice, useLoad, useTitle } from "../components/ui.tsx";
import { useApp } from "../context.ts";
import { formatCount } from "../format.ts";
import { Link } from "../router.tsx";

function ListenCount({ load }: { load: Load<number> | null }) {
  // Space is kept while the count loads, so the heading does not move.
  if (load === null) return null;
  const text =
    load.state === "ok" ? `${formatCount(load.data)} ${load.data === 1 ? "listen" : "listens"}` : load.state === "loading" ? "" : "";
  return (
    <p class="listen-count" aria-live="polite">
      {text || "\u00a0"}
    </p>
  );
}

function Charts({ user }: { user: string }) {
  const { api } = useApp();
  const [artists] = useLoad(() => api.topArtists(user), [user]);
  const [tracks] = useLoad(() => api.topTracks(user), [user]);
  return (
    <div class="charts">
      <section aria-labelledby="top-artists">
        <h2 id="top-artists">Top artists</h2>
        <ChartBars load={artists} kind="artist" label="Top artists by plays" empty="No artists yet." />
      </section>
      <section aria-labelledby="top-tracks">
        <h2 id="top-tracks">Top tracks</h2>
        <ChartBars load={tracks} kind="track" label="Top tracks by plays" empty="No tracks yet." />
      </section>
    </div>
  );
}

export function Dashboard() {
  const { api, viewer } = useApp();
  const user = viewer?.claims.sub ?? "";
  const name = viewer?.claims.username ?? "";
  useTitle("Dashboard");
  const [history] = useLoad(() => api.history(user), [user]);
  const listens: Load<Listen[]> = useMemo(
    () => (history.state === "ok" ? { state: "ok", data: history.data.items ?? [] } : history),
    [history],
  );
  const count: Load<number> =
    history.state === "ok" ? { state: "ok", data: history.data.meta?.total ?? 0 } : history;
  return (
    <div class="page">
      <header class="page-head">
        <h1>Your listening</h1>
        <ListenCount load={count} />
        <p class="page-links">
          <Link href={`/profile/${encodeURIComponent(name)}`}>Your public profile</Link>
        </p>
      </header>
      <div class="listening">
        <section aria-labelledby="recent" class="recent">
          <h2 id="recent">Recent listens</h2>
          <ListenList load={listens} empty={<JellyfinHint />} />
        </section>
        <Charts user={user} />
      </div>
    </div>
  );
}

export function ProfilePage({ username }: { username: string }) {
  const { api, viewer } = useApp();
  useTitle(username);
  const [profile] = useLoad(() => api.profile(username), [username]);
  const uuid = profile.state === "ok" ? profile.data.uuid : "";
  // The listen count comes only with the history, which the API gives to logged-in people.
  const [history] = useLoad(
    async (): Promise<ApiResult<History | null>> =>
      viewer && uuid ? api.history(uuid) : { ok: true, data: null },
    [uuid, viewer?.claims.sub],
  );
  const listens: Load<Listen[]> =
    profile.state === "ok" ? { state: "ok", data: profile.data.scrobbles ?? [] } : profile;
  const count: Load<number> | null =
    !viewer || history.state === "error"
      ? null
      : history.state === "ok" && history.data
        ? { state: "ok", data: history.data.meta?.total ?? 0 }
        : { state: "loading" };
  if (profile.state === "error") {
    return (
      <div class="page">
        <h1>{username}</h1>
        <Notice kind="error">{profile.error}</Notice>
      </div>
    );
  }
  const own = viewer !== null && viewer.claims.username === username;
  return (
    <div class="page">
      <header class="page-head">
        <h1>{profile.state === "ok" ? profile.data.username : username}</h1>
        <ListenCount load={count} />
      </header>
      <div class="listening">
        <section aria-labelledby="recent" class="recent">
          <h2 id="recent">Recent listens</h2>
          <ListenList
            load={listens}
            empty={own ? <JellyfinHint /> : <p>{username} has no listens yet.</p>}
          />
        </section>
        {uuid ? <Charts user={uuid} /> : <div class="charts" />}
      </div>
    </div>
  );
}
