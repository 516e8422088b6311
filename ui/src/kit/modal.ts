// The behaviour every modal dialog shares, as one action on its backdrop:
//
//   <div class="scrim" use:modal={{ onclose: close }}>
//     <div role="dialog" aria-modal="true" tabindex="-1" ...>...</div>
//   </div>
//
// - Focus: on opening, the element that had focus is remembered and, after the next update, focus goes
//   to `focus(box)` (by default `initialFocus`); when the dialog leaves (or starts its closing
//   transition) focus goes back to the remembered element.
// - Keys: only the topmost open dialog hears them. Tab and Shift+Tab wrap inside its box; Escape calls
//   `onclose`; every other key goes to `onkey`. A key pressed inside the dialog first reaches the
//   controls it was pressed in (a date pop-up closes on Escape and stops it there); none of the keys
//   reaches the window's own handlers or a dialog beneath. A key whose target lies outside the topmost
//   dialog (focus left on the page after a click on the backdrop) is taken on the way down and handled
//   as the dialog's own.
// - Pointer: a click closes the dialog only when the press both began and ended on the backdrop itself,
//   so that selecting text in a field and letting go outside keeps it open.
// A dialog without `onclose` is not dismissable: Escape and the backdrop do nothing, and only its owner
// closes it.

import { tick } from 'svelte';
import type { ActionReturn } from 'svelte/action';
import { on } from 'svelte/events';
import { initialFocus, wrapTab } from './focus';

export interface ModalOptions {
  /** Called on Escape and on a press that began and ended on the backdrop; absent: neither closes. */
  onclose?: () => void;
  /** Keys other than Tab and Escape while this dialog is the topmost one (its own shortcuts). */
  onkey?: (event: KeyboardEvent) => void;
  /** Where focus lands on opening; null leaves it where it is. Default: `initialFocus` of the box. */
  focus?: (box: HTMLElement) => HTMLElement | null;
}

interface OpenModal {
  backdrop: HTMLElement;
  options: ModalOptions;
}

// The open dialogs, the topmost last.
const stack: OpenModal[] = [];

/** The dialog box inside a backdrop: its element marked modal, else the backdrop itself. */
function boxOf(backdrop: HTMLElement): HTMLElement {
  return backdrop.querySelector<HTMLElement>('[aria-modal="true"]') ?? backdrop;
}

/** The keys of the topmost dialog: Tab wraps inside the box, Escape closes, the rest are its own. */
function handleKey(entry: OpenModal, event: KeyboardEvent) {
  if (event.key === 'Escape') {
    event.preventDefault();
    entry.options.onclose?.();
  } else if (event.key === 'Tab') {
    const box = boxOf(entry.backdrop);
    const next = wrapTab(box, document.activeElement, event.shiftKey);
    if (next) {
      event.preventDefault();
      next.focus();
    } else if (!box.contains(document.activeElement)) {
      event.preventDefault();
    }
  } else {
    entry.options.onkey?.(event);
  }
}

// Keys whose target is outside the topmost dialog never reach the page beneath it.
function onwindowkey(event: KeyboardEvent) {
  const top = stack[stack.length - 1];
  if (!top || (event.target instanceof Node && top.backdrop.contains(event.target))) return;
  event.stopPropagation();
  handleKey(top, event);
}

function enter(entry: OpenModal) {
  if (stack.length === 0) window.addEventListener('keydown', onwindowkey, true);
  stack.push(entry);
}

function leave(entry: OpenModal) {
  const at = stack.indexOf(entry);
  if (at < 0) return;
  stack.splice(at, 1);
  if (stack.length === 0) window.removeEventListener('keydown', onwindowkey, true);
}

/** Whether `backdrop` belongs to the topmost open dialog. */
export function isTopModal(backdrop: HTMLElement): boolean {
  return stack[stack.length - 1]?.backdrop === backdrop;
}

/** The shared modal behaviour, on a dialog's backdrop element (see the top of this file). */
export function modal(backdrop: HTMLElement, given: ModalOptions = {}): ActionReturn<ModalOptions> {
  const entry: OpenModal = { backdrop, options: given };
  const previous = document.activeElement instanceof HTMLElement ? document.activeElement : null;
  let pressedHere = false;
  let releasedHere = false;
  let gone = false;
  enter(entry);

  void tick().then(() => {
    if (gone) return;
    const box = boxOf(backdrop);
    const target = entry.options.focus ? entry.options.focus(box) : initialFocus(box);
    target?.focus();
  });

  // Leaves the stack and gives focus back, once: at the start of a closing transition or at removal.
  function finish() {
    if (gone) return;
    gone = true;
    leave(entry);
    if (previous && previous.isConnected) previous.focus();
  }

  const stops = [
    // After the controls inside have had the key (they are reached through delegation first).
    on(backdrop, 'keydown', (event: KeyboardEvent) => {
      event.stopPropagation();
      if (isTopModal(backdrop)) handleKey(entry, event);
    }),
    // A click that follows a press and a release in different places goes to the element holding both,
    // so both ends are looked at, not the click's target alone.
    on(backdrop, 'mousedown', (event: MouseEvent) => {
      pressedHere = event.target === backdrop;
    }),
    on(backdrop, 'mouseup', (event: MouseEvent) => {
      releasedHere = event.target === backdrop;
    }),
    on(backdrop, 'click', (event: MouseEvent) => {
      const outside = pressedHere && releasedHere && event.target === backdrop;
      pressedHere = false;
      releasedHere = false;
      if (outside && isTopModal(backdrop)) entry.options.onclose?.();
    }),
    on(backdrop, 'outrostart', finish),
  ];

  return {
    update(options: ModalOptions) {
      entry.options = options;
    },
    destroy() {
      for (const stop of stops) stop();
      finish();
    },
  };
}
