// Turns every answer the API can give into either its JSON body or one sentence for people.
// The API answers most refusals with status 200 and an `error` member; guards answer 401,
// malformed bodies 400, the limiter 429 with a `message`, unknown API paths 404 as plain text.

export type ApiResult<T> =
  | { ok: true; data: T }
  | { ok: false; error: string; status: number; kind: ErrorKind };

// "auth": the access token was refused; "network": no answer at all; "api": everything else.
export type ErrorKind = "api" | "auth" | "network";

export const kNetworkError = "Cannot reach the server. Check your connection and try again.";
export const kSessionEnded = "Your session has ended. Please log in again.";
export const kUnreadable = "The server sent an answer this page cannot read.";

function textMember(body: unknown, name: string): string | null {
  if (typeof body !== "object" || body === null || Array.isArray(body)) return null;
  const value = (body as Record<string, unknown>)[name];
  return typeof value === "string" && value.trim() !== "" ? value : null;
}

function parseJson(text: string): unknown {
  try {
    return JSON.parse(text);
  } catch {
    return undefined;
  }
}

// The result of one answer: the parsed body when the API reports success, otherwise the
// API's own error text, or a sentence naming the status when the answer carries no text.
export function resultFromAnswer<T>(status: number, text: string): ApiResult<T> {
  const body = parseJson(text);
  const error = textMember(body, "error");
  if (error !== null) {
    return { ok: false, error, status, kind: status === 401 ? "auth" : "api" };
  }
  if (status >= 200 && status < 300 && body !== undefined) return { ok: true, data: body as T };

  const message = textMember(body, "message");
  if (status === 429) {
    return { ok: false, error: message ?? "Too many requests", status, kind: "api" };
  }
  if (status === 401) return { ok: false, error: kSessionEnded, status, kind: "auth" };
  const plain = body === undefined && status >= 300 ? text.trim() : "";
  if (plain !== "" && plain.length <= 200 && !plain.startsWith("<")) {
    return { ok: false, error: plain, status, kind: "api" };
  }
  const sentence =
    status >= 200 && status < 300
      ? kUnreadable
      : `The server answered with status ${status}.`;
  return { ok: false, error: sentence, status, kind: "api" };
}
