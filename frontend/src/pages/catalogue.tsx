// One artist, album or track, with what the API knows about it.

import { type ComponentChildren, Fragment } from "preact";

import type { CatalogueEntry, Listeners, Plays } from "../api/endpoints.ts";
import { Artwork, type Load, Notice, Skeleton, isUuid, useLoad, useTitle } from "../components/ui.tsx";
import { useApp } from "../context.ts";
import { formatCount, formatLength } from "../format.ts";
import { Link } from "../router.tsx";

function EntryPage({
  kind,
  load,
  picture,
  children,
}: {
  kind: string;
  load: Load<CatalogueEntry>;
  picture: string;
  children?: ComponentChildren;
}) {
  const name = load.state === "ok" ? load.data.name : "";
  useTitle(name || kind);
  if (load.state === "error") {
    return (
      <div class="page">
        <h1>{kind}</h1>
        <Notice kind="error">{load.error}</Notice>
      </div>
    );
  }
  // The API answers an unknown artist with an empty record rather than an error.
  if (load.state === "ok" && !load.data.uuid) {
    return (
      <div class="page">
        <h1>{kind} not found</h1>
        <p>There is no {kind.toLowerCase()} with this address.</p>
      </div>
    );
  }
  return (
    <div class="page">
      <header class="entry-head">
        {load.state === "ok" ? <Artwork uuid={picture} alt={`Picture of ${name}`} size="large" /> : <span class="artwork artwork-large artwork-none" />}
        <div>
          <p class="entry-kind">{kind}</p>
          <h1>{load.state === "ok" ? name : <Skeleton lines={1} />}</h1>
          {load.state === "ok" && load.data.desc && <p class="entry-desc">{load.data.desc}</p>}
        </div>
      </header>
      {children}
    </div>
  );
}

function ChartPosition({ artist }: { artist: string }) {
  const { api, viewer } = useApp();
  const user = viewer?.claims.sub ?? "";
  const [chart] = useLoad(async () => (user ? api.topArtists(user) : { ok: true as const, data: [] }), [user]);
  if (!viewer) {
    return (
      <p>
        <Link href="/login">Log in</Link> to see where this artist stands in your charts.
      </p>
    );
  }
  if (chart.state === "loading") return <Skeleton lines={1} />;
  if (chart.state === "error") return <Notice kind="error">{chart.error}</Notice>;
  const index = chart.data.findIndex((e) => e.uuid === artist);
  if (index < 0) return <p>Not among your {chart.data.length || 14} most played artists.</p>;
  const plays = chart.data[index].plays;
  return (
    <p class="position">
      <strong>#{index + 1}</strong> in your top artists, with {formatCount(plays)} {plays === 1 ? "play" : "plays"}.
    </p>
  );
}

// Albums or tracks with everyone's plays and, for a logged-in viewer, their own.
function PlaysList({
  id,
  title,
  kind,
  load,
  empty,
}: {
  id: string;
  title: string;
  kind: "album" | "track";
  load: Load<{ items?: Plays[] | null }>;
  empty: string;
}) {
  const { viewer } = useApp();
  const items = load.state === "ok" ? (load.data.items ?? []) : [];
  return (
    <section aria-labelledby={id}>
      <h2 id={id}>{title}</h2>
      {load.state === "loading" && <Skeleton lines={3} />}
      {load.state === "error" && <Notice kind="error">{load.error}</Notice>}
      {load.state === "ok" &&
        (items.length === 0 ? (
          <p class="empty">{empty}</p>
        ) : (
          <table class="plays">
            <thead>
              <tr>
                <th scope="col">{kind === "album" ? "Album" : "Track"}</th>
                <th scope="col" class="number">
                  Plays
                </th>
                {viewer && (
                  <th scope="col" class="number">
                    Yours
                  </th>
                )}
              </tr>
            </thead>
            <tbody>
              {items.map((item) => (
                <tr key={item.uuid}>
                  <td>
                    {isUuid(item.uuid) ? <Link href={`/${kind}/${item.uuid}`}>{item.name || "Unknown"}</Link> : item.name}
                  </td>
                  <td class="number">{formatCount(item.plays ?? 0)}</td>
                  {viewer && <td class="number">{formatCount(item.own_plays ?? 0)}</td>}
                </tr>
              ))}
            </tbody>
          </table>
        ))}
    </section>
  );
}

function TopListeners({ load, empty }: { load: Load<Listeners>; empty: string }) {
  return (
    <section aria-labelledby="listeners">
      <h2 id="listeners">Top listeners</h2>
      {load.state === "loading" && <Skeleton lines={3} />}
      {load.state === "error" && <Notice kind="error">{load.error}</Notice>}
      {load.state === "ok" &&
        ((load.data.items ?? []).length === 0 ? (
          <p class="empty">{empty}</p>
        ) : (
          <ol class="listeners">
            {(load.data.items ?? []).map((item) => (
              <li key={item.user_uuid}>
                <Link href={`/profile/${encodeURIComponent(item.user_name)}`}>{item.user_name}</Link>
                <span class="chart-plays">
                  {formatCount(item.count)} {item.count === 1 ? "play" : "plays"}
                </span>
              </li>
            ))}
          </ol>
        ))}
    </section>
  );
}

export function ArtistPage({ uuid }: { uuid: string }) {
  const { api, viewer } = useApp();
  const who = viewer?.claims.sub ?? "";
  const [artist] = useLoad(() => api.artist(uuid), [uuid]);
  const [albums] = useLoad(() => api.artistAlbums(uuid), [uuid, who]);
  const [tracks] = useLoad(() => api.artistTracks(uuid), [uuid, who]);
  const [listeners] = useLoad(() => api.artistListeners(uuid), [uuid]);
  return (
    <EntryPage kind="Artist" load={artist} picture={uuid}>
      <section aria-labelledby="position">
        <h2 id="position">In your charts</h2>
        <ChartPosition artist={uuid} />
      </section>
      <div class="entry-columns">
        <PlaysList id="artist-albums" title="Albums" kind="album" load={albums} empty="No albums of this artist yet." />
        <PlaysList id="artist-tracks" title="Tracks" kind="track" load={tracks} empty="No tracks of this artist yet." />
      </div>
      <TopListeners load={listeners} empty="Nobody has played this artist yet." />
    </EntryPage>
  );
}

export function AlbumPage({ uuid }: { uuid: string }) {
  const { api, viewer } = useApp();
  const who = viewer?.claims.sub ?? "";
  const [album] = useLoad(() => api.album(uuid), [uuid]);
  const [tracks] = useLoad(() => api.albumTracks(uuid), [uuid, who]);
  const [listeners] = useLoad(() => api.albumListeners(uuid), [uuid]);
  return (
    <EntryPage kind="Album" load={album} picture={uuid}>
      <PlaysList id="album-tracks" title="Tracks" kind="track" load={tracks} empty="No tracks on this album yet." />
      <TopListeners load={listeners} empty="Nobody has played this album yet." />
    </EntryPage>
  );
}

export function TrackPage({ uuid }: { uuid: string }) {
  const { api } = useApp();
  const [track] = useLoad(() => api.track(uuid), [uuid]);
  const [listeners] = useLoad(() => api.listeners(uuid), [uuid]);
  const data = track.state === "ok" ? track.data : null;
  const list = (items: CatalogueEntry[] | null | undefined, kind: "artist" | "album") =>
    (items ?? []).filter((e) => isUuid(e.uuid)).map((e, i) => (
      <Fragment key={e.uuid}>
        {i > 0 && ", "}
        <Link href={`/${kind}/${e.uuid}`}>{e.name || "Unknown"}</Link>
      </Fragment>
    ));
  return (
    <EntryPage kind="Track" load={track} picture={data?.img ?? ""}>
      {data && (
        <dl class="facts">
          {(data.artists?.length ?? 0) > 0 && (
            <div>
              <dt>By</dt>
              <dd>{list(data.artists, "artist")}</dd>
            </div>
          )}
          {(data.albums?.length ?? 0) > 0 && (
            <div>
              <dt>On</dt>
              <dd>{list(data.albums, "album")}</dd>
            </div>
          )}
          {formatLength(data.length) && (
            <div>
              <dt>Length</dt>
              <dd>{formatLength(data.length)}</dd>
            </div>
          )}
        </dl>
      )}
      <TopListeners load={listeners} empty="Nobody has played this track yet." />
    </EntryPage>
  );
}
