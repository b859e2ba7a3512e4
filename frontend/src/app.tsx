// The page frame (header, navigation, main) and the front-end's routes.

import { useEffect, useMemo, useState } from "preact/hooks";

import { ApiClient, sendRequest } from "./api/client.ts";
import { api as makeApi } from "./api/endpoints.ts";
import { Session, type SessionState, browserExclusiveRunner, browserTokenStorage } from "./api/session.ts";
import { Notice, useTitle } from "./components/ui.tsx";
import { App, type AppContext } from "./context.ts";
import { browserTimeZone, usableTimeZone } from "./format.ts";
import { Admin } from "./pages/admin.tsx";
import { Forgot, Login, Register, Reset } from "./pages/auth.tsx";
import { AlbumPage, ArtistPage, TrackPage } from "./pages/catalogue.tsx";
import { HistoryPage } from "./pages/history.tsx";
import { Home } from "./pages/home.tsx";
import { ImportExport } from "./pages/imports.tsx";
import { ProfilePage } from "./pages/listening.tsx";
import { Settings } from "./pages/settings.tsx";
import { Link, match, navigate, useLocation } from "./router.tsx";

const session = new Session(
  browserTokenStorage(),
  (refreshToken) => sendRequest(fetch.bind(window), "/api/v1/refresh", "POST", { token: refreshToken }),
  browserExclusiveRunner(),
);
const client = new ApiClient(fetch.bind(window), session);
const api = makeApi(client);

function NotFound() {
  useTitle("Page not found");
  return (
    <div class="page narrow">
      <h1>Page not found</h1>
      <p>There is nothing at this address.</p>
      <p>
        <Link href="/">Go to the front page</Link>
      </p>
    </div>
  );
}

function LoginFirst({ path }: { path: string }) {
  useEffect(() => {
    navigate(`/login?next=${encodeURIComponent(path)}`, { replace: true });
  }, [path]);
  return null;
}

function Page({ path, search, viewer }: { path: string; search: URLSearchParams; viewer: SessionState | null }) {
  let p: Record<string, string> | null;
  if (match("/", path)) return <Home />;
  if (match("/login", path)) return <Login next={search.get("next")} />;
  if (match("/register", path)) return <Register />;
  if (match("/forgot", path)) return <Forgot />;
  if ((p = match("/reset/:token", path))) return <Reset token={p.token} />;
  if ((p = match("/profile/:username", path))) return <ProfilePage username={p.username} />;
  if ((p = match("/profile/:username/history", path))) {
    return viewer ? <HistoryPage username={p.username} /> : <LoginFirst path={path} />;
  }
  if (match("/history", path)) return viewer ? <HistoryPage /> : <LoginFirst path={path} />;
  if (match("/import", path)) return viewer ? <ImportExport /> : <LoginFirst path={path} />;
  if ((p = match("/artist/:uuid", path))) return <ArtistPage uuid={p.uuid} />;
  if ((p = match("/album/:uuid", path))) return <AlbumPage uuid={p.uuid} />;
  if ((p = match("/track/:uuid", path))) return <TrackPage uuid={p.uuid} />;
  if (match("/user", path)) return viewer ? <Settings /> : <LoginFirst path={path} />;
  if (match("/admin", path)) return viewer ? <Admin /> : <LoginFirst path={path} />;
  return <NotFound />;
}

function Header({ viewer, path }: { viewer: SessionState | null; path: string }) {
  const current = (href: string) => (path === href ? "page" : undefined);
  return (
    <header class="site-header">
      <div class="site-header-inner">
        <Link href="/" class="brand">
          tunelark
        </Link>
        <nav aria-label="Main">
          <ul>
            {viewer ? (
              <>
                <li>
                  <Link href="/" aria-current={current("/")}>
                    Dashboard
                  </Link>
                </li>
                <li>
                  <Link href="/history" aria-current={current("/history")}>
                    History
                  </Link>
                </li>
                <li>
                  <Link href="/import" aria-current={current("/import")}>
                    Import / export
                  </Link>
                </li>
                <li>
                  <Link href="/user" aria-current={current("/user")}>
                    Settings
                  </Link>
                </li>
                {viewer.claims.admin && (
                  <li>
                    <Link href="/admin" aria-current={current("/admin")}>
                      Admin
                    </Link>
                  </li>
                )}
                <li>
                  <button
                    type="button"
                    class="link-button"
                    onClick={() => {
                      session.signOut(null);
                      navigate("/");
                    }}
                  >
                    Log out
                  </button>
                </li>
              </>
            ) : (
              <>
                <li>
                  <Link href="/login" aria-current={current("/login")}>
                    Log in
                  </Link>
                </li>
                <li>
                  <Link href="/register" aria-current={current("/register")}>
                    Register
                  </Link>
                </li>
              </>
            )}
          </ul>
        </nav>
      </div>
    </header>
  );
}

export function TunelarkApp() {
  const { path, search } = useLocation();
  const [viewer, setViewer] = useState<SessionState | null>(() => session.current());
  const [notice, setNotice] = useState<string | null>(null);
  const [accountZone, setAccountZone] = useState<string | null>(null);

  useEffect(() => {
    const unsubscribe = session.subscribe((reason) => {
      const now = session.current();
      setViewer(now);
      if (now === null && reason !== null) {
        setNotice(reason);
        navigate(`/login?next=${encodeURIComponent(location.pathname)}`, { replace: true });
      }
    });
    // Another tab logged in, out, or renewed the token.
    const onStorage = (event: StorageEvent) => {
      if (event.key === null || event.key === "tunelark.session") session.notifyExternalChange();
    };
    window.addEventListener("storage", onStorage);
    return () => {
      unsubscribe();
      window.removeEventListener("storage", onStorage);
    };
  }, []);

  // The account's own time zone, once per login; the browser's until it is known.
  const user = viewer?.claims.sub ?? "";
  useEffect(() => {
    setAccountZone(null);
    if (!user) return;
    let current = true;
    api.account().then((result) => {
      if (current && result.ok && result.data.timezone) setAccountZone(usableTimeZone(result.data.timezone));
    });
    return () => {
      current = false;
    };
  }, [user]);

  const context: AppContext = useMemo(
    () => ({
      api,
      session,
      viewer,
      timeZone: accountZone ?? browserTimeZone(),
      setTimeZone: (zone) => setAccountZone(usableTimeZone(zone)),
      notice,
      setNotice,
    }),
    [viewer, accountZone, notice],
  );

  // Moves focus to the new page's heading so keyboard and screen-reader users follow along.
  useEffect(() => {
    const heading = document.querySelector<HTMLElement>("main h1");
    if (heading && document.activeElement && document.activeElement !== document.body) {
      heading.setAttribute("tabindex", "-1");
      heading.focus({ preventScroll: true });
    }
  }, [path]);

  return (
    <App.Provider value={context}>
      <a href="#main" class="skip-link">
        Skip to content
      </a>
      <Header viewer={viewer} path={path} />
      <main id="main">
        {notice && path !== "/login" && <Notice kind="info">{notice}</Notice>}
        <Page path={path} search={search} viewer={viewer} />
      </main>
      <footer class="site-footer">
        <a href="/docs/">API documentation</a>
      </footer>
    </App.Provider>
  );
}
