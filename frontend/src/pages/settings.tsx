// Account settings: time zone, who sees the listens, ingest token, and the set-up of every
// listening source.

import { useMemo, useState } from "preact/hooks";

import type { Account, Visibility } from "../api/endpoints.ts";
import { CopyButton, Field, Notice, Skeleton, useLoad, useSubmit, useTitle } from "../components/ui.tsx";
import { useApp } from "../context.ts";
import { knownTimeZones, usableTimeZone } from "../format.ts";

// The Jellyfin Webhook plugin's template; every value is a string, so each renders as JSON.
export const kJellyfinTemplate = `{
  "NotificationType": "{{NotificationType}}",
  "ServerId": "{{ServerId}}",
  "ServerName": "{{{ServerName}}}",
  "ServerUrl": "{{{ServerUrl}}}",
  "ServerVersion": "{{ServerVersion}}",
  "UserId": "{{UserId}}",
  "Username": "{{{NotificationUsername}}}",
  "ItemId": "{{ItemId}}",
  "ItemType": "{{ItemType}}",
  "Name": "{{{Name}}}",
  "Artist": "{{{Artist}}}",
  "Album": "{{{Album}}}",
  "RunTime": "{{RunTime}}",
  "ClientName": "{{{ClientName}}}",
  "DeviceName": "{{{DeviceName}}}",
  "DeviceId": "{{DeviceId}}",
  "PlaybackPosition": "{{PlaybackPosition}}",
  "Timestamp": "{{Timestamp}}",
  "UtcTimestamp": "{{UtcTimestamp}}",
  "Provider_musicbrainzartist": "{{Provider_musicbrainzartist}}",
  "Provider_musicbrainzalbum": "{{Provider_musicbrainzalbum}}",
  "Provider_musicbrainztrack": "{{Provider_musicbrainztrack}}"
}`;

function ingestUrl(source: string, token: string): string {
  return `${location.origin}/api/v1/ingress/${source}?key=${encodeURIComponent(token)}`;
}

function Copyable({ id, label, text, multiline = false }: { id: string; label: string; text: string; multiline?: boolean }) {
  return (
    <div class="copyable">
      <div class="copyable-head">
        <span class="copyable-label" id={`${id}-label`}>
          {label}
        </span>
        <CopyButton text={text} label={`Copy ${label.toLowerCase()}`} target={id} />
      </div>
      {multiline ? (
        <pre id={id} aria-labelledby={`${id}-label`} tabIndex={0}>
          {text}
        </pre>
      ) : (
        <code id={id} aria-labelledby={`${id}-label`} class="copyable-line">
          {text}
        </code>
      )}
    </div>
  );
}

function TimeZoneForm({ account, onSaved }: { account: Account; onSaved: (zone: string) => Promise<string | null> }) {
  const zones = useMemo(knownTimeZones, []);
  const [zone, setZone] = useState(account.timezone || "UTC");
  const submit = useSubmit();
  const onSubmit = async (event: Event) => {
    event.preventDefault();
    const wanted = zone.trim();
    if (!zones.includes(wanted) && usableTimeZone(wanted) !== wanted) {
      submit.setError("Choose a time zone from the list, e.g. Europe/Berlin.");
      return;
    }
    const result = await submit.run(() => onSavedCall(wanted));
    if (result.ok) submit.setSuccess("Time zone saved.");
  };
  // The API answers a zone it does not know with "Unknown time zone"; the stored value is
  // still read back to confirm the change.
  const onSavedCall = async (wanted: string) => {
    const error = await onSaved(wanted);
    return error === null ? { ok: true as const, data: null } : { ok: false as const, error, status: 200, kind: "api" as const };
  };
  return (
    <form class="form inline-form" onSubmit={onSubmit}>
      <div class="field">
        <label for="field-timezone">Time zone</label>
        <input
          id="field-timezone"
          name="timezone"
          list="timezones"
          value={zone}
          onInput={(e) => setZone((e.currentTarget as HTMLInputElement).value)}
          autoComplete="off"
          spellcheck={false}
          aria-describedby="field-timezone-hint"
        />
        <datalist id="timezones">
          {zones.map((z) => (
            <option key={z} value={z} />
          ))}
        </datalist>
        <small id="field-timezone-hint" class="hint">
          Type to search, e.g. “Berlin” or “New_York”. Times of your listens are shown in this zone.
        </small>
      </div>
      <button type="submit" disabled={submit.busy}>
        Save time zone
      </button>
      <Notice kind="error">{submit.error}</Notice>
      <Notice kind="success">{submit.success}</Notice>
    </form>
  );
}

const kVisibilityChoices: Array<{ value: Visibility; label: string; hint: string }> = [
  {
    value: "public",
    label: "Everyone",
    hint: "Your profile, listens, charts, activity and what you play now can be seen by anyone, also through the ListenBrainz API.",
  },
  {
    value: "private",
    label: "Only you",
    hint: "Only you and the server's administrators see them. To everyone else your profile looks like that of an account that does not exist, and you are left out of the top listeners.",
  },
];

// Saved as soon as it is picked; the choice goes back if the change fails.
function VisibilityChoice({ account }: { account: Account }) {
  const { api } = useApp();
  const [visibility, setVisibility] = useState<Visibility>(account.visibility === "private" ? "private" : "public");
  const submit = useSubmit();
  const choose = async (next: Visibility) => {
    if (next === visibility) return;
    const before = visibility;
    setVisibility(next);
    const result = await submit.run(() => api.changeAccount({ visibility: next }));
    if (!result.ok) {
      setVisibility(before);
      return;
    }
    submit.setSuccess(next === "private" ? "Your listens are private now." : "Your listens are public now.");
  };
  return (
    <>
      <fieldset class="choices" aria-describedby="visibility-hint">
        <legend>Who sees your listens</legend>
        {kVisibilityChoices.map((choice) => (
          <div class="choice" key={choice.value}>
            <input
              type="radio"
              id={`visibility-${choice.value}`}
              name="visibility"
              value={choice.value}
              checked={visibility === choice.value}
              disabled={submit.busy}
              onChange={() => choose(choice.value)}
              aria-describedby={`visibility-${choice.value}-hint`}
            />
            <label for={`visibility-${choice.value}`}>{choice.label}</label>
            <small id={`visibility-${choice.value}-hint`} class="hint">
              {choice.hint}
            </small>
          </div>
        ))}
      </fieldset>
      <p id="visibility-hint" class="hint">
        Your own dashboard shows everything either way.
      </p>
      <Notice kind="error">{submit.error}</Notice>
      <Notice kind="success">{submit.success}</Notice>
    </>
  );
}

function NavidromeLink({ account, reload }: { account: Account; reload: () => void }) {
  const { api } = useApp();
  const [url, setUrl] = useState("");
  const [user, setUser] = useState("");
  const [password, setPassword] = useState("");
  const submit = useSubmit();
  const link = async (event: Event) => {
    event.preventDefault();
    const result = await submit.run(() => api.linkNavidrome(url.trim(), user.trim(), password));
    if (result.ok) {
      setPassword("");
      reload();
    }
  };
  const unlink = async () => {
    const result = await submit.run(() => api.unlinkNavidrome());
    if (result.ok) reload();
  };
  if (account.navidrome_server) {
    return (
      <div>
        <p class="linked">
          <span class="badge badge-on">Linked</span> to <code>{account.navidrome_server}</code>. What it plays is
          picked up once a minute.
        </p>
        <button type="button" class="button-secondary" onClick={unlink} disabled={submit.busy}>
          Unlink Navidrome
        </button>
        <Notice kind="error">{submit.error}</Notice>
      </div>
    );
  }
  return (
    <form class="form" onSubmit={link}>
      <p class="linked">
        <span class="badge">Not linked</span>
      </p>
      <Field label="Server address" name="navidrome-url" type="url" value={url} onValue={setUrl} placeholder="https://music.example.org" required />
      <Field label="Navidrome user" name="navidrome-user" value={user} onValue={setUser} autoComplete="off" required />
      <Field
        label="Navidrome password"
        name="navidrome-password"
        type="password"
        value={password}
        onValue={setPassword}
        autoComplete="off"
        hint="Checked with the server once; only a salted token is kept."
        required
      />
      <Notice kind="error">{submit.error}</Notice>
      <button type="submit" disabled={submit.busy}>
        {submit.busy ? "Checking…" : "Link Navidrome"}
      </button>
    </form>
  );
}

function SpotifyLink({ account, reload }: { account: Account; reload: () => void }) {
  const { api } = useApp();
  const submit = useSubmit();
  const link = async () => {
    const result = await submit.run(() => api.spotifyLink());
    if (!result.ok) return;
    const { token, url } = result.data;
    if (!token) {
      submit.setError("Spotify is not set up on this server yet: an administrator must enter the Spotify application id.");
      return;
    }
    if (typeof url !== "string" || !/^https?:\/\//i.test(url)) {
      submit.setError("The server sent an answer this page cannot read.");
      return;
    }
    window.location.assign(url);
  };
  const unlink = async () => {
    const result = await submit.run(() => api.unlinkSpotify());
    if (result.ok) reload();
  };
  if (account.spotify_username) {
    return (
      <div>
        <p class="linked">
          <span class="badge badge-on">Linked</span> as <strong>{account.spotify_username}</strong>. Plays are picked up
          once a minute.
        </p>
        <button type="button" class="button-secondary" onClick={unlink} disabled={submit.busy}>
          Unlink Spotify
        </button>
        <Notice kind="error">{submit.error}</Notice>
      </div>
    );
  }
  return (
    <div>
      <p class="linked">
        <span class="badge">Not linked</span> Spotify asks you to allow tunelark to read what you played, then brings you
        back here.
      </p>
      <button type="button" onClick={link} disabled={submit.busy}>
        Link Spotify
      </button>
      <Notice kind="error">{submit.error}</Notice>
    </div>
  );
}

export function Settings() {
  const { api, setTimeZone } = useApp();
  useTitle("Settings");
  const [account, reload] = useLoad(() => api.account(), []);
  const replace = useSubmit();
  const [confirming, setConfirming] = useState(false);

  if (account.state === "loading") {
    return (
      <div class="page">
        <h1>Settings</h1>
        <Skeleton lines={8} class="skeleton-settings" />
      </div>
    );
  }
  if (account.state === "error") {
    return (
      <div class="page">
        <h1>Settings</h1>
        <Notice kind="error">{account.error}</Notice>
      </div>
    );
  }
  const a = account.data;
  const saveZone = async (zone: string): Promise<string | null> => {
    const changed = await api.changeAccount({ timezone: zone });
    if (!changed.ok && changed.error === "Unknown time zone") return `The server does not know the time zone “${zone}”.`;
    if (!changed.ok) return changed.error;
    const read = await api.account();
    if (!read.ok) return read.error;
    if (read.data.timezone !== zone) return `The server does not know the time zone “${zone}”.`;
    setTimeZone(zone);
    return null;
  };
  const replaceToken = async () => {
    setConfirming(false);
    const result = await replace.run(() => api.changeAccount({ token: "" }));
    if (result.ok) {
      replace.setSuccess("New ingest token made. Update the address in each of your sources.");
      reload();
    }
  };
  return (
    <div class="page settings">
      <h1>Settings</h1>

      <section aria-labelledby="account-title" class="card">
        <h2 id="account-title">Account</h2>
        <dl class="facts">
          <div>
            <dt>User name</dt>
            <dd>{a.username}</dd>
          </div>
          <div>
            <dt>E-mail</dt>
            <dd>{a.email || "none"}</dd>
          </div>
        </dl>
        <TimeZoneForm account={a} onSaved={saveZone} />
      </section>

      <section aria-labelledby="privacy-title" class="card">
        <h2 id="privacy-title">Privacy</h2>
        <VisibilityChoice account={a} />
      </section>

      <section aria-labelledby="token-title" class="card">
        <h2 id="token-title">Ingest token</h2>
        <p>Media servers send your plays with this token. Keep it secret: anyone who has it can add listens to your log.</p>
        <Copyable id="ingest-token" label="Token" text={a.token} />
        {confirming ? (
          <div class="confirm" role="group" aria-label="Confirm replacing the token">
            <p>Every source set up with the current token stops working until you give it the new one.</p>
            <button type="button" class="button-danger" onClick={replaceToken}>
              Replace the token
            </button>
            <button type="button" class="button-secondary" onClick={() => setConfirming(false)}>
              Keep it
            </button>
          </div>
        ) : (
          <button type="button" class="button-secondary" onClick={() => setConfirming(true)} disabled={replace.busy}>
            Replace token…
          </button>
        )}
        <Notice kind="error">{replace.error}</Notice>
        <Notice kind="success">{replace.success}</Notice>
      </section>

      <section aria-labelledby="jellyfin-title" class="card">
        <h2 id="jellyfin-title">Jellyfin</h2>
        <p>
          Install the Webhook plugin, add a <em>Generic Destination</em> with the address below, tick the{" "}
          <em>Playback Start</em> notification and the <em>Songs</em> item type, and paste the template.
        </p>
        <Copyable id="jellyfin-url" label="Webhook URL" text={ingestUrl("jellyfin", a.token)} />
        <Copyable id="jellyfin-template" label="Template" text={kJellyfinTemplate} multiline />
      </section>

      <section aria-labelledby="multiscrobbler-title" class="card">
        <h2 id="multiscrobbler-title">MultiScrobbler</h2>
        <p>Add a client that posts each scrobble as JSON to this address.</p>
        <Copyable id="multiscrobbler-url" label="MultiScrobbler URL" text={ingestUrl("multiscrobbler", a.token)} />
      </section>

      <section aria-labelledby="navidrome-title" class="card">
        <h2 id="navidrome-title">Navidrome</h2>
        <NavidromeLink account={a} reload={reload} />
      </section>

      <section aria-labelledby="spotify-title" class="card">
        <h2 id="spotify-title">Spotify</h2>
        <SpotifyLink account={a} reload={reload} />
      </section>
    </div>
  );
}
