// A user's listening: the dashboard (your own, behind the login) and the public profile.

import { useMemo, useState } from "preact/hooks";

import type { History, Listen } from "../api/endpoints.ts";
import type { ApiResult } from "../api/errors.ts";
import { ActivityGraph } from "../components/activity_graph.tsx";
import { ChartBars, JellyfinHint, ListenList } from "../components/music.tsx";
import { NowPlayingLine } from "../components/now_playing.tsx";
import { PeriodPicker, kChartSizes } from "../components/period_picker.tsx";
import { type Load, Notice, useLoad, useTitle } from "../components/ui.tsx";
import { useApp } from "../context.ts";
import { formatCount } from "../format.ts";
import { type Period, kPeriodChoices, periodFromSearch, periodIntoSearch, periodQuery } from "../periods.ts";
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

// The charts of a user over the period in the page address (?period=…), which the picker
// changes in place, so that a reload or a shared link shows the same charts.
function Charts({ user }: { user: string }) {
  const { api, timeZone } = useApp();
  const [period, setPeriod] = useState<Period>(() => periodFromSearch(new URLSearchParams(location.search)));
  const [size, setSize] = useState(() => chartSize(new URLSearchParams(location.search).get("top")));
  const query = periodQuery(period, timeZone, size === kChartSizes[0] ? undefined : size);
  const text = query.ok ? query.query : null;
  const ask = <T,>(call: (q: string) => Promise<ApiResult<T>>) => async (): Promise<ApiResult<T>> =>
    text === null ? { ok: false, error: query.ok ? "" : query.error, status: 0, kind: "api" } : call(text);
  const [artists] = useLoad(ask((q) => api.topArtists(user, q)), [user, text]);
  const [albums] = useLoad(ask((q) => api.topAlbums(user, q)), [user, text]);
  const [tracks] = useLoad(ask((q) => api.topTracks(user, q)), [user, text]);
  const change = (nextPeriod: Period, nextSize: number) => {
    setPeriod(nextPeriod);
    setSize(nextSize);
    const search = periodIntoSearch(nextPeriod, new URLSearchParams(location.search));
    if (nextSize === kChartSizes[0]) search.delete("top");
    else search.set("top", String(nextSize));
    const rest = search.toString();
    history.replaceState(history.state, "", location.pathname + (rest ? `?${rest}` : ""));
  };
  const label = kPeriodChoices.find((c) => c.name === period.name)?.label.toLowerCase() ?? "";
  return (
    <div class="charts">
      <PeriodPicker
        period={period}
        onPeriod={(p) => change(p, size)}
        size={size}
        onSize={(n) => change(period, n)}
        timeZone={timeZone}
      />
      {!query.ok ? (
        <Notice kind="error">{query.error}</Notice>
      ) : (
        <>
          <section aria-labelledby="top-artists">
            <h2 id="top-artists">Top artists</h2>
            <ChartBars load={artists} kind="artist" label="Top artists by plays" empty={`No artists ${emptyIn(label)}.`} />
          </section>
          <section aria-labelledby="top-albums">
            <h2 id="top-albums">Top albums</h2>
            <ChartBars load={albums} kind="album" label="Top albums by plays" empty={`No albums ${emptyIn(label)}.`} />
          </section>
          <section aria-labelledby="top-tracks">
            <h2 id="top-tracks">Top tracks</h2>
            <ChartBars load={tracks} kind="track" label="Top tracks by plays" empty={`No tracks ${emptyIn(label)}.`} />
          </section>
        </>
      )}
    </div>
  );
}

function emptyIn(label: string): string {
  if (label === "all time" || label === "") return "yet";
  if (label === "custom") return "in these days";
  return label;
}

function chartSize(text: string | null): number {
  const value = Number(text);
  return kChartSizes.includes(value) ? value : kChartSizes[0];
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
        <NowPlayingLine user={user} username={name} />
        <p class="page-links">
          <Link href="/history">All your listens</Link> · <Link href={`/profile/${encodeURIComponent(name)}`}>Your public profile</Link>
        </p>
      </header>
      <ActivityGraph user={user} />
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

const kUnknownName = "Invalid Username";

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
    // The API answers a private account as one that does not exist, so the page cannot tell
    // them apart either and shows the name alone.
    return (
      <div class="page">
        <h1>{username}</h1>
        {profile.error === kUnknownName ? (
          <p>Nothing of {username}'s listening is shown here.</p>
        ) : (
          <Notice kind="error">{profile.error}</Notice>
        )}
      </div>
    );
  }
  const own = viewer !== null && viewer.claims.username === username;
  return (
    <div class="page">
      <header class="page-head">
        <h1>{profile.state === "ok" ? profile.data.username : username}</h1>
        <ListenCount load={count} />
        <NowPlayingLine user={uuid} username={username} />
        {viewer && uuid && (
          <p class="page-links">
            <Link href={`/profile/${encodeURIComponent(username)}/history`}>All listens of {username}</Link>
          </p>
        )}
      </header>
      {viewer && uuid && <ActivityGraph user={uuid} />}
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
