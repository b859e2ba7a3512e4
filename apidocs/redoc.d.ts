// The global that redoc.standalone.js defines in the page before viewer.js runs.
import type { RedocRawOptions } from 'redoc';

declare global {
  const Redoc: {
    init(
      specOrSpecUrl: string | object,
      options?: RedocRawOptions,
      element?: Element | null,
      callback?: (error?: Error) => void,
    ): void;
  };
}
