// Calls of the JSON API under /api/v1. Every call resolves to a result value, never throws.

import { type ApiResult, kNetworkError, kSessionEnded, resultFromAnswer } from "./errors.ts";
import type { Session } from "./session.ts";

export type Fetcher = (url: string, init: RequestInit) => Promise<Response>;
type Method = "GET" | "POST" | "PATCH" | "DELETE";

const kInvalidToken = "Invalid JWT Token";

export async function sendRequest<T>(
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
  ) {}

  // A route without a guard.
  open<T>(method: Method, path: string, body?: unknown): Promise<ApiResult<T>> {
    return sendRequest<T>(this.fetcher, this.base + path, method, body);
  }

  // A route behind the access-token guard. A token the server refuses is renewed once and the
  // call repeated; a second refusal ends the session.
  async authed<T>(method: Method, path: string, body?: unknown): Promise<ApiResult<T>> {
    const first = await this.session.freshToken();
    if (!first.ok) return first;
    const answer = await sendRequest<T>(this.fetcher, this.base + path, method, body, first.token);
    if (answer.ok || answer.status !== 401 || answer.error !== kInvalidToken) return answer;

    const renewed = await this.session.renew(first.token);
    if (!renewed.ok) return renewed;
    const again = await sendRequest<T>(this.fetcher, this.base + path, method, body, renewed.token);
    if (!again.ok && again.status === 401 && again.error === kInvalidToken) {
      this.session.signOut(kSessionEnded);
      return { ok: false, error: kSessionEnded, status: 401, kind: "auth" };
    }
    return again;
  }
}
