// Server settings for administrators: the registration switch and the Spotify application.

import { useEffect, useState } from "preact/hooks";

import { Field, Notice, Skeleton, useLoad, useSubmit, useTitle } from "../components/ui.tsx";
import { useApp } from "../context.ts";

// What the API shows instead of the stored secret; sending it back keeps the secret.
const kMask = "********";

export function Admin() {
  const { api } = useApp();
  useTitle("Administration");
  const [config, reload] = useLoad(() => api.config(), []);
  const configs = config.state === "ok" ? (config.data.configs ?? {}) : {};
  const [open, setOpen] = useState(true);
  const [spotifyId, setSpotifyId] = useState("");
  const [spotifySecret, setSpotifySecret] = useState("");
  const registration = useSubmit();
  const spotify = useSubmit();

  useEffect(() => {
    if (config.state !== "ok") return;
    setOpen((config.data.configs ?? {}).REGISTRATION_ENABLED !== "0");
    setSpotifyId((config.data.configs ?? {}).SPOTIFY_API_ID ?? "");
    setSpotifySecret("");
  }, [config]);

  if (config.state === "error") {
    return (
      <div class="page">
        <h1>Administration</h1>
        <Notice kind="error">{config.error}</Notice>
      </div>
    );
  }
  const toggle = async (next: boolean) => {
    // The switch moves at once and goes back if the change fails.
    setOpen(next);
    const result = await registration.run(() => api.changeConfig({ REGISTRATION_ENABLED: next ? "1" : "0" }));
    if (!result.ok) setOpen(!next);
    if (result.ok) {
      registration.setSuccess(next ? "Registration is open." : "Registration is closed.");
      reload();
    }
  };
  const saveSpotify = async (event: Event) => {
    event.preventDefault();
    const changes: Record<string, string> = { SPOTIFY_API_ID: spotifyId.trim() };
    if (spotifySecret !== "") changes.SPOTIFY_API_SECRET = spotifySecret;
    const result = await spotify.run(() => api.changeConfig(changes));
    if (result.ok) {
      spotify.setSuccess(result.data.message ?? "Config updated successfully");
      reload();
    }
  };
  const storedSecret = configs.SPOTIFY_API_SECRET ?? "";
  return (
    <div class="page settings">
      <h1>Administration</h1>
      {config.state === "loading" ? (
        <Skeleton lines={6} class="skeleton-settings" />
      ) : (
        <>
          <section aria-labelledby="registration-title" class="card">
            <h2 id="registration-title">Registration</h2>
            <div class="switch-row">
              <input
                type="checkbox"
                role="switch"
                id="registration-switch"
                class="switch"
                checked={open}
                disabled={registration.busy}
                onChange={(e) => toggle((e.currentTarget as HTMLInputElement).checked)}
              />
              <label for="registration-switch">Anyone may create an account</label>
            </div>
            <Notice kind="error">{registration.error}</Notice>
            <Notice kind="success">{registration.success}</Notice>
          </section>
          <section aria-labelledby="spotify-app-title" class="card">
            <h2 id="spotify-app-title">Spotify application</h2>
            <p>
              Create an application in Spotify's developer dashboard whose redirect address is{" "}
              <code>{`${location.origin}/api/v1/link/spotify`}</code>, then enter its id and secret.
            </p>
            <form class="form" onSubmit={saveSpotify}>
              <Field label="Client id" name="spotify-id" value={spotifyId} onValue={setSpotifyId} autoComplete="off" spellcheck={false} />
              <Field
                label="Client secret"
                name="spotify-secret"
                type="password"
                value={spotifySecret}
                onValue={setSpotifySecret}
                autoComplete="new-password"
                placeholder={storedSecret === kMask ? kMask : ""}
                hint={storedSecret === kMask ? "A secret is stored (shown masked). Leave empty to keep it." : "No secret stored yet."}
              />
              <Notice kind="error">{spotify.error}</Notice>
              <Notice kind="success">{spotify.success}</Notice>
              <button type="submit" disabled={spotify.busy}>
                Save Spotify settings
              </button>
            </form>
          </section>
        </>
      )}
    </div>
  );
}
