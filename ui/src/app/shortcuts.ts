// Keyboard shortcuts of the main window. They stay out of the way while the person types, while a
// dialog that takes the keyboard is open, and whenever Ctrl, Meta or Alt is held.

import { modalOpen } from '../kit/focus';
import { goToday, isPeriodView, openNewEvent, setView, stepView } from './actions';
import { appStore } from './store.svelte';
import type { ViewName } from './types';

/** Input types in which a key press is not typing. */
const NON_TEXT_INPUTS = new Set(['checkbox', 'radio', 'button', 'submit', 'reset', 'range', 'color', 'file', 'image']);

/** Whether a key press on `target` goes into a text field, a selection list or an editable element. */
export function isTypingTarget(target: EventTarget | null): boolean {
  if (!(target instanceof HTMLElement)) return false;
  if (target instanceof HTMLInputElement) return !NON_TEXT_INPUTS.has(target.type);
  if (target instanceof HTMLTextAreaElement || target instanceof HTMLSelectElement) return true;
  // The attribute test covers engines that do not compute isContentEditable (the test DOM among them).
  return target.isContentEditable || target.closest('[contenteditable]:not([contenteditable="false"])') !== null;
}

const VIEW_KEYS: Record<string, ViewName> = { d: 'day', w: 'week', m: 'month', a: 'agenda', i: 'invites' };

/** Acts on one key press of the window; returns whether it was a shortcut. */
export function handleShortcut(event: KeyboardEvent): boolean {
  if (event.ctrlKey || event.metaKey || event.altKey) return false;
  if (isTypingTarget(event.target)) return false;
  if (appStore.editor !== null || appStore.connect !== false || appStore.importPreview !== null) return false;
  if (modalOpen()) return false;
  const key = event.key.toLowerCase();
  switch (key) {
    case 'escape':
      appStore.selected = null;
      return true;
    case 'n':
      event.preventDefault();
      openNewEvent();
      return true;
    case 't':
      goToday();
      return true;
    case 'arrowleft':
    case 'arrowright':
      if (!isPeriodView(appStore.view)) return false;
      stepView(key === 'arrowleft' ? -1 : 1);
      return true;
  }
  const view = VIEW_KEYS[key];
  if (!view) return false;
  setView(view);
  return true;
}
