// The login session: the access token, its renewal and the sign-out.
//
// Where the token lives: in localStorage, under one key for the whole origin. The refresh token
// inside an access token serves once, so every tab must use the same one: a copy per tab
// (memory or sessionStorage, which a new tab inherits) would let one tab's renewal invalidate
// the other tab's session. localStorage also keeps people logged in across a reload, as the
// seven-day refresh lifetime intends. What localStorage gives up is protection from script
// running in this origin; the page therefore allows only its own script files (a
// Content-Security-Policy without inline scripts or foreign origins) and never inserts text
// from the API as HTML, which together leave injected script no way in.
//
// Renewal: shortly before the access token expires the next caller renews it. Callers that need
// it at the same moment share one request in flight; across tabs a Web Lock lets one tab at a
// time renew, and the others find the renewed token in storage when they get the lock.

import { type ApiResult, kSessionEnded } from "./errors.ts";
import { type Claims, readClaims } from "./jwt.ts";

export interface TokenStorage {
  get(): string | null;
  set(token: string | null): void;
}

// Runs `task` while no other tab runs one under the same name.
export type ExclusiveRunner = <T>(task: () => Promise<T>) => Promise<T>;

export type RefreshCall = (refreshToken: string) => Promise<ApiResult<{ token?: unknown }>>;

export type TokenResult =
  | { ok: true; token: string }
  | { ok: false; error: string; status: number; kind: "auth" | "api" | "network" };

export interface SessionState {
  token: string;
  claims: Claims;
}

export const kLoginNeeded = "Please log in to see this page.";
const kRefusedRefresh = "Invalid refresh token";

export class Session {
  private inFlight: Promise<TokenResult> | null = null;
  private listeners = new Set<(reason: string | null) => void>();

  // `now` returns whole seconds since the epoch.
  constructor(
    private readonly storage: TokenStorage,
    private readonly refresh: RefreshCall,
    private readonly exclusive: ExclusiveRunner,
    private readonly now: () => number = () => Math.floor(Date.now() / 1000),
  ) {}

  // The stored session, read afresh each time: another tab may have renewed or ended it.
  current(): SessionState | null {
    const token = this.storage.get();
    if (token === null) return null;
    const claims = readClaims(token);
    return claims === null ? null : { token, claims };
  }

  // Stores a token from the login; false when it is not a token this client can use.
  signIn(token: string): boolean {
    if (readClaims(token) === null) return false;
    this.storage.set(token);
    this.notify(null);
    return true;
  }

  // `reason` is shown on the login page; null for a sign-out the person asked for.
  signOut(reason: string | null = null): void {
    this.storage.set(null);
    this.notify(reason);
  }

  subscribe(listener: (reason: string | null) => void): () => void {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  }

  // Tells the listeners that another tab changed the session.
  notifyExternalChange(): void {
    this.notify(null);
  }

  // An access token that is not about to expire, renewing the stored one when needed.
  async freshToken(): Promise<TokenResult> {
    const state = this.current();
    if (state === null) return { ok: false, error: kLoginNeeded, status: 401, kind: "auth" };
    if (!this.expiresSoon(state.claims)) return { ok: true, token: state.token };
    return this.renew(state.token);
  }

  // Renews the session whose access token is `stale`. Concurrent callers share one renewal.
  renew(stale: string): Promise<TokenResult> {
    if (this.inFlight === null) {
      this.inFlight = this.exclusive(() => this.renewExclusively(stale)).finally(() => {
        this.inFlight = null;
      });
    }
    return this.inFlight;
  }

  private expiresSoon(claims: Claims): boolean {
    // A minute ahead, or a quarter of the lifetime for tokens that live less than four minutes.
    const lifetime = claims.iat > 0 ? claims.exp - claims.iat : 240;
    const margin = Math.min(60, Math.max(0, lifetime / 4));
    return this.now() >= claims.exp - margin;
  }

  private async renewExclusively(stale: string): Promise<TokenResult> {
    const state = this.current();
    if (state === null) return { ok: false, error: kSessionEnded, status: 401, kind: "auth" };
    // Another tab (or an earlier renewal here) got there first.
    if (state.token !== stale && !this.expiresSoon(state.claims)) {
      return { ok: true, token: state.token };
    }
    if (state.claims.refresh_token === "") return this.ended();

    const answer = await this.refresh(state.claims.refresh_token);
    if (answer.ok) {
      const token = answer.data.token;
      if (typeof token === "string" && readClaims(token) !== null) {
        this.storage.set(token);
        this.notify(null);
        return { ok: true, token };
      }
      return { ok: false, error: "The server sent an answer this page cannot read.", status: 200, kind: "api" };
    }
    if (answer.error === kRefusedRefresh || answer.kind === "auth") {
      // A tab without Web Locks may have renewed with the same refresh token a moment ago.
      const now = this.current();
      if (now !== null && now.token !== state.token && !this.expiresSoon(now.claims)) {
        return { ok: true, token: now.token };
      }
      return this.ended();
    }
    // The server failed or could not be reached: the refresh token is still good, keep it.
    return { ok: false, error: answer.error, status: answer.status, kind: answer.kind };
  }

  private ended(): TokenResult {
    this.signOut(kSessionEnded);
    return { ok: false, error: kSessionEnded, status: 401, kind: "auth" };
  }

  private notify(reason: string | null): void {
    for (const listener of [...this.listeners]) listener(reason);
  }
}

// localStorage when the browser allows it, otherwise memory (private modes, disabled storage).
export function browserTokenStorage(key = "tunelark.session"): TokenStorage {
  let memory: string | null = null;
  return {
    get() {
      try {
        return window.localStorage.getItem(key);
      } catch {
        return memory;
      }
    },
    set(token) {
      memory = token;
      try {
        if (token === null) window.localStorage.removeItem(key);
        else window.localStorage.setItem(key, token);
      } catch {
        // memory holds it for this tab
      }
    },
  };
}

// A Web Lock shared by the tabs of this origin. Browsers offer Web Locks only to secure
// contexts (https, localhost); elsewhere the renewal is shared within the tab only.
export function browserExclusiveRunner(name = "tunelark.session.renewal"): ExclusiveRunner {
  return <T,>(task: () => Promise<T>) => {
    const locks = typeof navigator !== "undefined" ? navigator.locks : undefined;
    if (locks === undefined || typeof locks.request !== "function") return task();
    return locks.request(name, task) as Promise<T>;
  };
}
