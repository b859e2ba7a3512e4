// What a user is playing now, asked again every half minute while the page is visible.

import { useEffect, useState } from "preact/hooks";

import type { NowPlaying } from "../api/endpoints.ts";
import type { ApiResult } from "../api/errors.ts";
import { useApp } from "../context.ts";

const kPollMs = 30_000;

// Runs `ask` now, then every `everyMs` while the document is visible, and at once when it
// becomes visible again; nothing while it is hidden.
export function usePoll<T>(ask: () => Promise<ApiResult<T>>, keys: unknown[], everyMs = kPollMs): T | null {
  const [value, setValue] = useState<T | null>(null);
  useEffect(() => {
    let current = true;
    let timer: number | undefined;
    const run = async () => {
      window.clearTimeout(timer);
      timer = undefined;
      const result = await ask();
      if (!current) return;
      // A failed poll keeps what was shown; the next one may succeed.
      if (result.ok) setValue(() => result.data);
      if (document.visibilityState === "visible") timer = window.setTimeout(run, everyMs);
    };
    const onVisibility = () => {
      if (document.visibilityState === "visible" && timer === undefined) run();
      else if (document.visibilityState !== "visible") {
        window.clearTimeout(timer);
        timer = undefined;
      }
    };
    setValue(null);
    run();
    document.addEventListener("visibilitychange", onVisibility);
    return () => {
      current = false;
      window.clearTimeout(timer);
      document.removeEventListener("visibilitychange", onVisibility);
    };
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, keys);
  return value;
}

// `user` is the account's UUID (the logged-in route, which knows the Navidrome poll), and
// `username` its name (the public route, which knows the clients' reports); a visitor asks only
// the public one.
export function NowPlayingLine({ user, username }: { user: string; username: string }) {
  const { api, viewer } = useApp();
  const loggedIn = viewer !== null;
  const playing = usePoll<NowPlaying | null>(
    async () => {
      const [own, open] = await Promise.all([
        loggedIn && user ? api.playing(user) : Promise.resolve({ ok: true as const, data: null }),
        username ? api.playingNow(username) : Promise.resolve({ ok: true as const, data: null }),
      ]);
      if (own.ok && own.data) return own;
      if (open.ok) return open;
      return own.ok ? own : open;
    },
    [user, username, loggedIn],
  );
  return (
    <p class="now-playing" aria-live="polite">
      {playing ? (
        <>
          <span class="now-playing-label">Playing now</span> <strong>{playing.track || "Unknown"}</strong>
          {playing.artist && <> by {playing.artist}</>}
          {playing.album && <span class="listen-album"> · {playing.album}</span>}
        </>
      ) : null}
    </p>
  );
}
