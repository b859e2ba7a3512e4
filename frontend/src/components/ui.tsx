// Small building blocks shared by the pages.

import type { ComponentChildren, JSX } from "preact";
import { useCallback, useEffect, useRef, useState } from "preact/hooks";

import type { ApiResult } from "../api/errors.ts";

export type Load<T> =
  | { state: "loading" }
  | { state: "ok"; data: T }
  | { state: "error"; error: string };

// Runs `call` when `keys` change; a late answer for old keys is dropped. `keys` must be JSON.
export function useLoad<T>(call: () => Promise<ApiResult<T>>, keys: unknown[]): [Load<T>, () => void] {
  const [load, setLoad] = useState<Load<T>>({ state: "loading" });
  const [round, setRound] = useState(0);
  const lastKeys = useRef<string | null>(null);
  useEffect(() => {
    let current = true;
    // A reload of the same thing keeps showing what was there, so the page does not jump.
    const keyText = JSON.stringify(keys);
    const sameKeys = lastKeys.current === keyText;
    lastKeys.current = keyText;
    setLoad((previous) => (sameKeys && previous.state === "ok" ? previous : { state: "loading" }));
    call().then((result) => {
      if (!current) return;
      setLoad(result.ok ? { state: "ok", data: result.data } : { state: "error", error: result.error });
    });
    return () => {
      current = false;
    };
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [...keys, round]);
  const reload = useCallback(() => setRound((n) => n + 1), []);
  return [load, reload];
}

// A form's submission: busy while the call runs, then its error or success text.
export function useSubmit() {
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [success, setSuccess] = useState<string | null>(null);
  const run = useCallback(async <T,>(call: () => Promise<ApiResult<T>>): Promise<ApiResult<T>> => {
    setBusy(true);
    setError(null);
    setSuccess(null);
    const result = await call();
    setBusy(false);
    if (!result.ok) setError(result.error);
    return result;
  }, []);
  return { busy, error, success, setError, setSuccess, run };
}

export function Notice({ kind, children }: { kind: "error" | "success" | "info"; children: ComponentChildren }) {
  if (children === null || children === undefined || children === "") return null;
  return (
    <p class={`notice notice-${kind}`} role={kind === "error" ? "alert" : "status"}>
      {children}
    </p>
  );
}

type FieldProps = Omit<JSX.InputHTMLAttributes<HTMLInputElement>, "value" | "name"> & {
  label: string;
  name: string;
  hint?: string;
  value: string;
  onValue: (value: string) => void;
};

// A labelled input; the hint is tied to it for screen readers.
export function Field({ label, name, hint, value, onValue, ...input }: FieldProps) {
  const id = `field-${name}`;
  return (
    <div class="field">
      <label for={id}>{label}</label>
      <input
        id={id}
        name={name}
        value={value}
        onInput={(e) => onValue((e.currentTarget as HTMLInputElement).value)}
        aria-describedby={hint ? `${id}-hint` : undefined}
        {...input}
      />
      {hint && (
        <small id={`${id}-hint`} class="hint">
          {hint}
        </small>
      )}
    </div>
  );
}

export function Skeleton({ lines = 3, class: extra = "" }: { lines?: number; class?: string }) {
  return (
    <div class={`skeleton ${extra}`} aria-hidden="true">
      {Array.from({ length: lines }, (_, i) => (
        <span key={i} class="skeleton-line" />
      ))}
    </div>
  );
}

export function Loading({ label }: { label: string }) {
  return (
    <p class="visually-hidden" role="status">
      {label}
    </p>
  );
}

const kUuid = /^[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{12}$/;

// The artwork of a catalogue entry; the server answers a placeholder picture for a missing
// file, and a drawn placeholder stands in when there is no UUID or the image fails.
export function Artwork({ uuid, alt, size = "small" }: { uuid: string; alt: string; size?: "small" | "large" }) {
  const [failed, setFailed] = useState(false);
  useEffect(() => setFailed(false), [uuid]);
  if (!kUuid.test(uuid) || failed) {
    return <span class={`artwork artwork-${size} artwork-none`} role="img" aria-label={alt} />;
  }
  return (
    <img
      class={`artwork artwork-${size}`}
      src={`/img/${uuid}_full.jpg`}
      alt={alt}
      loading="lazy"
      decoding="async"
      onError={() => setFailed(true)}
    />
  );
}

export function isUuid(text: string): boolean {
  return kUuid.test(text);
}

// Copies `text`; says so for a moment. Falls back to selecting the text where the clipboard
// is not offered (plain-http origins other than localhost).
export function CopyButton({ text, label, target }: { text: string; label: string; target?: string }) {
  const [done, setDone] = useState<string | null>(null);
  const timer = useRef<number | undefined>(undefined);
  useEffect(() => () => window.clearTimeout(timer.current), []);
  const copy = async () => {
    let copied = false;
    try {
      if (navigator.clipboard) {
        await navigator.clipboard.writeText(text);
        copied = true;
      }
    } catch {
      copied = false;
    }
    if (!copied && target) {
      const element = document.getElementById(target);
      if (element) window.getSelection()?.selectAllChildren(element);
    }
    setDone(copied ? "Copied" : "Selected — press Ctrl+C to copy");
    window.clearTimeout(timer.current);
    timer.current = window.setTimeout(() => setDone(null), 2500);
  };
  return (
    <span class="copy">
      <button type="button" class="button-secondary" onClick={copy}>
        {label}
      </button>
      <span class="copy-done" role="status">
        {done ?? ""}
      </span>
    </span>
  );
}

export function PageTitle({ children, title }: { children: ComponentChildren; title: string }) {
  useEffect(() => {
    document.title = title ? `${title} · tunelark` : "tunelark";
  }, [title]);
  return <h1>{children}</h1>;
}

export function useTitle(title: string) {
  useEffect(() => {
    document.title = title ? `${title} · tunelark` : "tunelark";
  }, [title]);
}
