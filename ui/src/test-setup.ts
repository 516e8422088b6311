import { vi } from 'vitest';

// vi.waitFor and vi.waitUntil give up after one second unless a test says otherwise, far less than the
// room a test itself has (testTimeout). Conditions that hold within a few hundred milliseconds alone
// took up to 2.6 s while the machine built beside the tests (load 40), so a wait left at that second
// failed now and then in a full parallel run. Each wait keeps its own bound when it names one, and
// every wait still ends as soon as its condition holds.
const WAIT_TIMEOUT_MS = 20_000;

type WaitOptions = number | { timeout?: number; interval?: number } | undefined;

function withRoom(options: WaitOptions): WaitOptions {
  if (options === undefined) return { timeout: WAIT_TIMEOUT_MS };
  if (typeof options === 'number' || options.timeout !== undefined) return options;
  return { ...options, timeout: WAIT_TIMEOUT_MS };
}

const waitFor = vi.waitFor.bind(vi);
const waitUntil = vi.waitUntil.bind(vi);
vi.waitFor = ((callback, options) => waitFor(callback, withRoom(options))) as typeof vi.waitFor;
vi.waitUntil = ((callback, options) => waitUntil(callback, withRoom(options))) as typeof vi.waitUntil;
