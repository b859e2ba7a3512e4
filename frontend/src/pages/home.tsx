// The front page: what this server is, for visitors; the dashboard for a logged-in person.

import { Notice, Skeleton, useLoad, useTitle } from "../components/ui.tsx";
import { useApp } from "../context.ts";
import { formatCount } from "../format.ts";
import { Link } from "../router.tsx";
import { Dashboard } from "./listening.tsx";

export function Home() {
  const { viewer } = useApp();
  return viewer ? <Dashboard /> : <Welcome />;
}

function Welcome() {
  const { api } = useApp();
  useTitle("");
  const [stats] = useLoad(() => api.stats(), []);
  const [info] = useLoad(() => api.serverInfo(), []);
  const open = info.state === "ok" && info.data.registration_enabled !== "0";
  const figures: Array<[string, keyof Omit<import("../api/endpoints.ts").Stats, "last_updated">]> = [
    ["listeners", "users"],
    ["listens", "scrobbles"],
    ["tracks", "tracks"],
    ["artists", "artists"],
  ];
  return (
    <div class="page welcome">
      <section class="hero">
        <h1>Your music, remembered.</h1>
        <p class="lead">
          tunelark keeps a log of everything you listen to — from Jellyfin, Navidrome, Spotify and MultiScrobbler — on
          a server you run yourself, and shows your history and charts.
        </p>
        <p class="actions">
          <Link class="button" href="/login">
            Log in
          </Link>
          {open && (
            <Link class="button button-secondary" href="/register">
              Create an account
            </Link>
          )}
        </p>
      </section>
      <section aria-labelledby="stats-title">
        <h2 id="stats-title">On this server</h2>
        {stats.state === "error" ? (
          <Notice kind="error">{stats.error}</Notice>
        ) : (
          <dl class="stats">
            {figures.map(([label, key]) => (
              <div key={key} class="stat">
                <dt>{label}</dt>
                <dd>{stats.state === "ok" ? formatCount(Number(stats.data[key]) || 0) : <Skeleton lines={1} />}</dd>
              </div>
            ))}
          </dl>
        )}
      </section>
    </div>
  );
}
