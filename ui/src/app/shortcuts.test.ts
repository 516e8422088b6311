import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { installFakeShell, type FakeShell } from './fakeShell';
import { handleShortcut } from './shortcuts';
import { appStore, resetAppStore } from './store.svelte';

let shell: FakeShell;
beforeEach(() => {
  resetAppStore();
  document.body.innerHTML = '';
  shell = installFakeShell({ instances: () => [], accounts: () => new Promise(() => {}) });
});
afterEach(() => {
  delete window.__zcShell;
});

/** Dispatches a key press on `target` as the browser would and runs the handler on it. */
function press(key: string, target: HTMLElement = document.body, init: KeyboardEventInit = {}) {
  const event = new KeyboardEvent('keydown', { key, bubbles: true, cancelable: true, ...init });
  let handled = false;
  const listener = (e: KeyboardEvent) => {
    handled = handleShortcut(e);
  };
  window.addEventListener('keydown', listener);
  target.dispatchEvent(event);
  window.removeEventListener('keydown', listener);
  return { handled, prevented: event.defaultPrevented };
}

function element(html: string): HTMLElement {
  const holder = document.body.appendChild(document.createElement('div'));
  holder.innerHTML = html;
  return holder.firstElementChild as HTMLElement;
}

describe('guards', () => {
  const typing: [string, string][] = [
    ['a text input', '<input type="text">'],
    ['a search input', '<input type="search">'],
    ['an input without type', '<input>'],
    ['a text area', '<textarea></textarea>'],
    ['a selection list', '<select><option>a</option></select>'],
    ['an editable element', '<div contenteditable="true"></div>'],
  ];
  for (const [name, html] of typing) {
    it(`leaves "n" to ${name}`, () => {
      const result = press('n', element(html));
      expect(result).toEqual({ handled: false, prevented: false });
      expect(appStore.editor).toBeNull();
    });
  }

  it('acts on a key pressed on a checkbox or a button', () => {
    expect(press('m', element('<input type="checkbox">')).handled).toBe(true);
    expect(press('d', element('<button>x</button>')).handled).toBe(true);
    expect(appStore.view).toBe('day');
  });

  const dialogs: [string, () => void][] = [
    ['the editor', () => (appStore.editor = { mode: 'new', draft: {} as never })],
    ['the connection dialog', () => (appStore.connect = true)],
    ['the connection dialog on a kind', () => (appStore.connect = 'icloud')],
    ['the import preview', () => (appStore.importPreview = { drafts: [], previewId: null })],
  ];
  for (const [name, open] of dialogs) {
    it(`does nothing while ${name} is open`, () => {
      open();
      for (const key of ['n', 't', 'm', 'ArrowRight', 'Escape']) expect(press(key).handled, key).toBe(false);
      expect([appStore.view, shell.log]).toEqual(['week', []]);
    });
  }

  it('does nothing while a modal dialog holds the keyboard, even on its radio buttons', () => {
    const dialog = element('<div role="dialog" aria-modal="true"><input type="radio" name="scope"></div>');
    const radio = dialog.querySelector('input')!;
    for (const key of ['n', 't', 'm', 'ArrowRight', 'ArrowLeft']) expect(press(key, radio).handled, key).toBe(false);
    expect([appStore.view, shell.log]).toEqual(['week', []]);
    dialog.remove();
    expect(press('m', document.body).handled).toBe(true);
  });

  it('ignores Ctrl, Meta and Alt but not Shift', () => {
    expect(press('m', document.body, { ctrlKey: true }).handled).toBe(false);
    expect(press('m', document.body, { metaKey: true }).handled).toBe(false);
    expect(press('m', document.body, { altKey: true }).handled).toBe(false);
    expect(press('M', document.body, { shiftKey: true }).handled).toBe(true);
    expect(appStore.view).toBe('month');
  });
});

describe('keys', () => {
  it('opens a new event on "n" and keeps the letter from going anywhere', () => {
    expect(press('n')).toEqual({ handled: true, prevented: true });
    expect(appStore.editor?.mode).toBe('new');
  });

  it('switches views', () => {
    const cases: [string, string][] = [['d', 'day'], ['w', 'week'], ['m', 'month'], ['a', 'agenda'], ['i', 'invites']];
    for (const [key, view] of cases) {
      press(key);
      expect(appStore.view, key).toBe(view);
    }
  });

  it('steps with the arrows only in the views with a period', () => {
    appStore.cursor = new Date(2026, 2, 5);
    appStore.view = 'day';
    press('ArrowRight');
    press('ArrowRight');
    press('ArrowLeft');
    expect(appStore.cursor.getDate()).toBe(6);
    for (const view of ['invites', 'settings'] as const) {
      appStore.view = view;
      expect(press('ArrowLeft').handled).toBe(false);
    }
    expect(appStore.cursor.getDate()).toBe(6);
  });

  it('closes the popover on Escape and goes to today on "t"', () => {
    appStore.selected = { inst: {} as never, anchor: {} as DOMRect };
    appStore.cursor = new Date(2020, 0, 1);
    press('Escape');
    press('t');
    expect(appStore.selected).toBeNull();
    expect(appStore.cursor.getFullYear()).toBeGreaterThan(2020);
    expect(press('q').handled).toBe(false);
  });
});
