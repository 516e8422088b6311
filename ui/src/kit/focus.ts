// Keyboard focus inside a dialog box: where focus lands when it opens, and Tab wrapping at its ends.

const FOCUSABLE = 'button, input, textarea, select, a[href], [tabindex]';

/** The elements of `box` that Tab reaches: buttons, inputs, text areas, selection lists, links with an
 *  address and elements with a tab index other than -1, leaving out disabled ones, in document order. */
export function focusables(box: HTMLElement): HTMLElement[] {
  return [...box.querySelectorAll<HTMLElement>(FOCUSABLE)].filter((element) => {
    if (element.getAttribute('tabindex') === '-1') return false;
    if ((element as HTMLButtonElement).disabled) return false;
    return true;
  });
}

/** Where focus goes when a dialog opens: an element marked autofocus, else the first text input, text
 *  area or selection list, else the first primary button, else the first button, else the box itself. */
export function initialFocus(box: HTMLElement): HTMLElement {
  const pick = (selector: string) =>
    [...box.querySelectorAll<HTMLElement>(selector)].find((element) => !(element as HTMLButtonElement).disabled);
  return (
    pick('[autofocus]') ??
    pick('input:not([type=hidden]):not([type=checkbox]):not([type=radio]):not([type=button]):not([type=submit]), textarea, select') ??
    pick('button.primary') ??
    pick('button') ??
    box
  );
}

/** Where Tab stops for `element`: itself, or for a named radio button the one of its group that the
 *  browser stops at (the checked one, else the first), since Tab passes over the rest of the group. */
function tabStop(element: HTMLElement, list: HTMLElement[]): HTMLElement {
  if (!(element instanceof HTMLInputElement) || element.type !== 'radio' || !element.name) return element;
  const group = list.filter(
    (other): other is HTMLInputElement =>
      other instanceof HTMLInputElement && other.type === 'radio' && other.name === element.name && other.form === element.form,
  );
  return group.find((radio) => radio.checked) ?? group[0] ?? element;
}

/**
 * Wraps Tab and Shift+Tab at the ends of the box: Shift+Tab on the first focusable element moves to the
 * last, Tab on the last moves to the first (and Tab from outside the list, from the box itself, too).
 * A radio group counts as one stop, so any of its buttons stands at the group's place.
 * Returns the element to focus, or null when the browser's own move is right (or there is nothing to
 * focus at all).
 */
export function wrapTab(box: HTMLElement, active: Element | null, backwards: boolean): HTMLElement | null {
  const list = focusables(box);
  const stops = list.filter((element) => tabStop(element, list) === element);
  const first = stops[0];
  const last = stops[stops.length - 1];
  if (!first || !last) return null;
  const at = active instanceof HTMLElement && list.includes(active) ? tabStop(active, list) : null;
  if (backwards) return at === null || at === first ? last : null;
  return at === null || at === last ? first : null;
}

/** Whether a modal dialog is open: it holds the keyboard, so the window's own key handling stays out. */
export function modalOpen(): boolean {
  return document.querySelector('[aria-modal="true"]') !== null;
}
