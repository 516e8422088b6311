// The toast queue: at most three at a time, newest last, each removed by its own timer unless its
// lifetime is 0. The stack component draws `toastStore.items`.

export interface ToastAction {
  label: string;
  run: () => unknown;
}

export interface Toast {
  id: number;
  text: string;
  action?: ToastAction;
  ms: number;
}

export interface ToastOptions {
  action?: ToastAction;
  ms?: number;
}

/** Lifetimes used across the interface, in milliseconds. */
export const TOAST_MS = { normal: 5000, undo: 6000, reminder: 10000, update: 12000 } as const;

export const toastStore = $state<{ items: Toast[] }>({ items: [] });

let counter = 0;

/** Shows a toast and returns its id. The oldest of three visible toasts is dropped; a lifetime above 0
 *  removes the toast after that many milliseconds, 0 keeps it until it is closed. */
export function showToast(text: string, options: ToastOptions = {}): number {
  counter += 1;
  const toast: Toast = { id: counter, text, action: options.action, ms: options.ms ?? TOAST_MS.normal };
  toastStore.items = [...toastStore.items.slice(-2), toast];
  if (toast.ms > 0) setTimeout(() => dismissToast(toast.id), toast.ms);
  return toast.id;
}

/** Removes the toast with that id; nothing when it is already gone. */
export function dismissToast(id: number): void {
  if (toastStore.items.some((toast) => toast.id === id)) {
    toastStore.items = toastStore.items.filter((toast) => toast.id !== id);
  }
}

/** The toast's action was pressed: runs it without waiting and dismisses the toast at once, whatever the
 *  run does. A failure of the run is logged, not shown. */
export function runToastAction(toast: Toast): void {
  const action = toast.action;
  if (action) {
    try {
      Promise.resolve(action.run()).catch((error: unknown) => console.error('toast action:', error));
    } catch (error) {
      console.error('toast action:', error);
    }
  }
  dismissToast(toast.id);
}
