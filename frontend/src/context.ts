// What every page reaches: the API calls, the session and the viewer's time zone.

import { createContext } from "preact";
import { useContext } from "preact/hooks";

import type { Api } from "./api/endpoints.ts";
import type { Session, SessionState } from "./api/session.ts";

export interface AppContext {
  api: Api;
  session: Session;
  viewer: SessionState | null;
  timeZone: string;
  setTimeZone: (zone: string) => void;
  // Shown once on the next page, e.g. "Your session has ended".
  notice: string | null;
  setNotice: (text: string | null) => void;
}

export const App = createContext<AppContext | null>(null);

export function useApp(): AppContext {
  const app = useContext(App);
  if (app === null) throw new Error("useApp outside the app");
  return app;
}
