// Calls of the JSON API under /api/v1. Every call resolves to a result value, never throws.

import { type ApiResult, kNetworkError, kSessionEnded, kUnreadable, resultFromAnswer } from "./errors.ts";
import type { Session } from "./session.ts";

export type Fetcher = (url: string, init: RequestInit) => Promise<Response>;
type Method = "GET" | "POST" | "PATCH" | "DELETE";

const kInvalidToken = "Invalid JWT Token";

export type Wait = (ms: number) => Promise<void>;

// A body sent as it is (an uploaded file) instead of as JSON.
export class RawBody {
  constructor(
    readonly data: Blob,
    readonly type = "application/octet-stream",
  ) {}
}
const realWait: Wait = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// The limiter refuses before anything is handled, so a refused request is safe to send again.
// Its buckets refill at one request per 4 s on the strictest routes (register, password reset),
// which a person reaches by the second or third step of a flow on one connection.
const kRetryDelaysMs = [4000, 4000];

export async function sendRequest<T>(
  fetcher: Fetcher,
  url: string,
  method: Method,
  body?: unknown,
  token?: string,
  wait: Wait = realWait,
): Promise<ApiResult<T>> {
  let result = await sendOnce<T>(fetcher, url, method, body, token);
  for (const delay of kRetryDelaysMs) {
    if (result.ok || result.status !== 429) break;
    await wait(delay);
    result = await sendOnce<T>(fetcher, url, method, body, token);
  }
  return result;
}

async function sendOnce<T>(
  fetcher: Fetcher,
  url: string,
  method: Method,
  body?: unknown,
  token?: string,
): Promise<ApiResult<T>> {
  const answer = await exchange(fetcher, url, method, body, token);
  if (answer === null) return { ok: false, error: kNetworkError, status: 0, kind: "network" };
  return resultFromAnswer<T>(answer.status, await readText(answer));
}

async function readText(response: Response): Promise<string> {
  try {
    return await response.text();
  } catch {
    return "";
  }
}

// The response, or null when none came.
async function exchange(
  fetcher: Fetcher,
  url: string,
  method: Method,
  body?: unknown,
  token?: string,
): Promise<Response | null> {
  const headers: Record<string, string> = {};
  if (body instanceof RawBody) headers["Content-Type"] = body.type;
  else if (body !== undefined) headers["Content-Type"] = "application/json";
  if (token !== undefined) headers["Authorization"] = `Bearer ${token}`;
  try {
    return await fetcher(url, {
      method,
      headers,
      body: body instanceof RawBody ? body.data : body === undefined ? undefined : JSON.stringify(body),
      credentials: "same-origin",
      cache: "no-store",
    });
  } catch {
    return null;
  }
}

// A GET whose successful answer is a file rather than JSON: its body as a Blob. The API answers
// its refusals as JSON with an `error` member, whatever the route's content type, so a short
// answer is looked into before it is taken for the file.
async function fetchFile(fetcher: Fetcher, url: string, token: string): Promise<ApiResult<Blob>> {
  const answer = await exchange(fetcher, url, "GET", undefined, token);
  if (answer === null) return { ok: false, error: kNetworkError, status: 0, kind: "network" };
  if (answer.status < 200 || answer.status >= 300) return resultFromAnswer<Blob>(answer.status, await readText(answer));
  let data: Blob;
  try {
    data = await answer.blob();
  } catch {
    return { ok: false, error: kNetworkError, status: 0, kind: "network" };
  }
  if (data.size < 4096) {
    const refusal = resultFromAnswer<unknown>(answer.status, await data.text());
    if (!refusal.ok && refusal.error !== kUnreadable) return refusal;
  }
  return { ok: true, data };
}

export class ApiClient {
  constructor(
    private readonly fetcher: Fetcher,
    private readonly session: Session,
    private readonly base = "/api/v1",
    private readonly wait: Wait = realWait,
  ) {}

  // A route without a guard.
  open<T>(method: Method, path: string, body?: unknown): Promise<ApiResult<T>> {
    return sendRequest<T>(this.fetcher, this.base + path, method, body, undefined, this.wait);
  }

  // A route behind the access-token guard. A token the server refuses is renewed once and the
  // call repeated; a second refusal ends the session.
  authed<T>(method: Method, path: string, body?: unknown): Promise<ApiResult<T>> {
    return this.withToken((token) => sendRequest<T>(this.fetcher, this.base + path, method, body, token, this.wait));
  }

  // A public route that adds the caller's own figures when it is shown a token: with the token
  // when logged in, without one otherwise.
  maybeAuthed<T>(method: Method, path: string): Promise<ApiResult<T>> {
    return this.session.current() === null ? this.open<T>(method, path) : this.authed<T>(method, path);
  }

  // A download behind the access-token guard, read whole as a Blob.
  file(path: string): Promise<ApiResult<Blob>> {
    return this.withToken((token) => fetchFile(this.fetcher, this.base + path, token));
  }

  private async withToken<T>(send: (token: string) => Promise<ApiResult<T>>): Promise<ApiResult<T>> {
    const first = await this.session.freshToken();
    if (!first.ok) return first;
    const answer = await send(first.token);
    if (answer.ok || answer.status !== 401 || answer.error !== kInvalidToken) return answer;

    const renewed = await this.session.renew(first.token);
    if (!renewed.ok) return renewed;
    const again = await send(renewed.token);
    if (!again.ok && again.status === 401 && again.error === kInvalidToken) {
      this.session.signOut(kSessionEnded);
      return { ok: false, error: kSessionEnded, status: 401, kind: "auth" };
    }
    return again;
  }
}
