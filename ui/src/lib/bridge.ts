// The one module that talks to the native half. The desktop shell puts a frozen object on the page,
// `window.__zcShell`, before any of our scripts runs; everything else in the interface calls the typed
// functions below and never touches that global.
//
// Commands answer one JSON value or reject with the error text (a string). Events carry one JSON
// payload. A missing shell (the page opened outside the desktop program) fails every call with a
// clear text instead of an undefined-property error somewhere later.

export type Unlisten = () => void;

/** The window operations the shell offers to the page. */
export interface ShellWindow {
  minimize(): Promise<void>;
  toggleMaximize(): Promise<void>;
  close(): Promise<void>;
  isMaximized(): Promise<boolean>;
  startDragging(): Promise<void>;
  internalToggleMaximize(): Promise<void>;
  show(): Promise<void>;
  setFocus(): Promise<void>;
  onResized(handler: () => void): Unlisten;
}

/** What the desktop shell provides as `window.__zcShell`. */
export interface Shell {
  invoke(cmd: string, args: Record<string, unknown>): Promise<unknown>;
  listen(event: string, handler: (payload: unknown) => void): Unlisten;
  window: ShellWindow;
}

declare global {
  interface Window {
    __zcShell?: Shell;
  }
}

export const MISSING_SHELL = 'el puente con la aplicación de escritorio (window.__zcShell) no está disponible';

function shell(): Shell {
  const found = typeof window === 'undefined' ? undefined : window.__zcShell;
  if (!found) throw new Error(MISSING_SHELL);
  return found;
}

/** The text of a failure, whatever the shell or a throwing call rejected with. */
function errorText(reason: unknown): string {
  if (typeof reason === 'string') return reason;
  if (reason instanceof Error) return reason.message;
  return String(reason);
}

/** Runs a call to the shell so that a missing shell or a synchronous throw also ends as a rejection
 *  with the error text. */
function call<T>(run: (s: Shell) => Promise<unknown> | unknown): Promise<T> {
  return new Promise<T>((resolve, reject) => {
    try {
      Promise.resolve(run(shell())).then(
        (value) => resolve(value as T),
        (reason) => reject(errorText(reason)),
      );
    } catch (reason) {
      reject(errorText(reason));
    }
  });
}

/**
 * Invokes a command of the native half with one object of arguments (none: an empty object). Keys whose
 * value is undefined are not sent; null is sent as null. Resolves with the command's JSON answer and
 * rejects with its error text.
 */
export function invoke<T>(cmd: string, args?: Record<string, unknown>): Promise<T> {
  const sent: Record<string, unknown> = {};
  for (const [key, value] of Object.entries(args ?? {})) {
    if (value !== undefined) sent[key] = value;
  }
  return call<T>((s) => s.invoke(cmd, sent));
}

/**
 * Registers a handler for a named event of the native half; the handler receives the event's payload.
 * Returns the function that removes it. Throws when the shell is missing, since nothing could be heard.
 */
export function listen<T>(event: string, handler: (payload: T) => void): Unlisten {
  return shell().listen(event, (payload) => handler(payload as T));
}

/** Minimises the window. */
export function minimize(): Promise<void> {
  return call((s) => s.window.minimize());
}

/** Maximises the window, or restores it when it is maximised. */
export function toggleMaximize(): Promise<void> {
  return call((s) => s.window.toggleMaximize());
}

/** Asks the window to close; the native half saves its geometry first. */
export function close(): Promise<void> {
  return call((s) => s.window.close());
}

/** Whether the window is maximised. */
export function isMaximized(): Promise<boolean> {
  return call<boolean>((s) => s.window.isMaximized());
}

/** Starts moving the window with the pointer (a press on a drag region of the title bar). */
export function startDragging(): Promise<void> {
  return call((s) => s.window.startDragging());
}

/** The double click on a drag region: toggles maximised as the system title bar would. */
export function internalToggleMaximize(): Promise<void> {
  return call((s) => s.window.internalToggleMaximize());
}

/** Registers a handler for every resize of the window; returns the function that removes it. */
export function onResized(handler: () => void): Unlisten {
  return shell().window.onResized(handler);
}
