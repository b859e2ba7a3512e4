// Calls of the JSON API under /api/v1. Every call resolves to a result value, never throws.

import { type ApiResult, kNetworkError, kSessionEnded, resultFromAnswer } from "./errors.ts";
import type { Session } from "./session.ts";

export type Fetcher = (url: string, init: RequestInit) => Promise<Response>;
type Method = "GET" | "POST" | "PATCH" | "DELETE";

const kInvalidToken = "Invalid JWT Token";

export type Wait = (ms: number) => Promise<void>;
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
  const headers: Record<string, string> = {};
  if (body !== undefined) headers["Content-Type"] = "application/json";
  if (token !== undefined) headers["Authorization"] = `Bearer ${token}`;
  let status: number;
  let text: string;
  try {
    const response = await fetcher(url, {
      method,
      headers,
      body: body === undefined ? undefined : JSON.stringify(body),
      credentials: "same-origin",
      cache: "no-store",
    });
    status = response.status;
    text = await response.text();
  } catch {
    return { ok: false, error: kNetworkError, status: 0, kind: "network" };
  }
  return resultFromAnswer<T>(status, text);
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
  async authed<T>(method: Method, path: string, body?: unknown): Promise<ApiResult<T>> {
    const first = await this.session.freshToken();
    if (!first.ok) return first;
    const answer = await sendRequest<T>(this.fetcher, this.base + path, method, body, first.token, this.wait);
    if (answer.ok || answer.status !== 401 || answer.error !== kInvalidToken) return answer;

    const renewed = await this.session.renew(first.token);
    if (!renewed.ok) return renewed;
    const again = await sendRequest<T>(this.fetcher, this.base + path, method, body, renewed.token, this.wait);
    if (!again.ok && again.status === 401 && again.error === kInvalidToken) {
      this.session.signOut(kSessionEnded);
      return { ok: false, error: kSessionEnded, status: 401, kind: "auth" };
    }
    return again;
  }
}
