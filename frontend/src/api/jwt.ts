// Reads the claims of an access token. The signature is the server's business: the client only
// needs to know whom the token names, when it expires and which refresh token it carries.

export interface Claims {
  sub: string;
  username: string;
  email: string;
  admin: boolean;
  exp: number;
  iat: number;
  refresh_token: string;
  refresh_exp: number;
}

function decodeBase64Url(part: string): string {
  const base64 = part.replace(/-/g, "+").replace(/_/g, "/");
  const padded = base64 + "=".repeat((4 - (base64.length % 4)) % 4);
  const binary = atob(padded);
  const bytes = Uint8Array.from(binary, (c) => c.charCodeAt(0));
  return new TextDecoder().decode(bytes);
}

// The claims of `token`, or null when it is not a JWT whose claims have the expected types.
export function readClaims(token: string): Claims | null {
  const parts = token.split(".");
  if (parts.length !== 3) return null;
  let payload: unknown;
  try {
    payload = JSON.parse(decodeBase64Url(parts[1]));
  } catch {
    return null;
  }
  if (typeof payload !== "object" || payload === null) return null;
  const p = payload as Record<string, unknown>;
  const text = (v: unknown) => (typeof v === "string" ? v : "");
  const number = (v: unknown) => (typeof v === "number" && Number.isFinite(v) ? v : 0);
  if (text(p.sub) === "" || number(p.exp) === 0) return null;
  return {
    sub: text(p.sub),
    username: text(p.username),
    email: text(p.email),
    admin: p.admin === true,
    exp: number(p.exp),
    iat: number(p.iat),
    refresh_token: text(p.refresh_token),
    refresh_exp: number(p.refresh_exp),
  };
}
