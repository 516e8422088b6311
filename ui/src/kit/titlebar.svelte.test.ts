import { flushSync, mount, unmount } from 'svelte';
import { afterEach, beforeEach, expect, it, vi } from 'vitest';
import { installFakeShell, type FakeShell } from '../app/fakeShell';
import TitleBar from './TitleBar.svelte';

let shell: FakeShell;

beforeEach(() => {
  shell = installFakeShell();
});

afterEach(() => {
  delete window.__zcShell;
  document.body.innerHTML = '';
});

function press(element: Element, detail: number) {
  element.dispatchEvent(new MouseEvent('mousedown', { bubbles: true, button: 0, detail }));
}

it('moves the window from the bar and its texts, maximises on a double press, and leaves its controls alone', async () => {
  const labels = { minimize: 'Minimise', maximize: 'Maximise', restore: 'Restore', close: 'Close' };
  const bar = mount(TitleBar, {
    target: document.body,
    props: { app: 'calendar', name: 'Zelto Calendar', placeholder: 'Search events', windowControls: 'linux', labels },
  });
  flushSync();
  press(document.querySelector('.tbar')!, 1);
  press(document.querySelector('.name')!, 1);
  press(document.querySelector('.r')!, 2);
  expect(shell.log).toEqual(['window:startDragging', 'window:startDragging', 'window:internalToggleMaximize']);

  press(document.querySelector('input')!, 1);
  const close = document.querySelector<HTMLButtonElement>('[aria-label="Close"]')!;
  press(close, 1);
  close.click();
  expect(shell.log.slice(3)).toEqual(['window:close']);
  expect(document.querySelector('[aria-label="Maximise"]')).not.toBeNull();
  await unmount(bar);
});

it('focuses the search on Ctrl+K anywhere, and Escape in the field empties it and lets go of the focus', async () => {
  const onsearch = vi.fn();
  const bar = mount(TitleBar, { target: document.body, props: { app: 'calendar', name: 'Zelto Calendar', placeholder: 'Search events', onsearch } });
  flushSync();
  const field = document.querySelector('input')!;
  const shortcut = new KeyboardEvent('keydown', { key: 'K', ctrlKey: true, bubbles: true, cancelable: true });
  document.body.dispatchEvent(shortcut);
  expect(shortcut.defaultPrevented).toBe(true);
  expect(document.activeElement).toBe(field);
  flushSync();
  expect(document.querySelector('kbd')).toBeNull();

  field.value = 'dentista';
  field.dispatchEvent(new Event('input', { bubbles: true }));
  field.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', bubbles: true }));
  expect(onsearch).toHaveBeenCalledWith('dentista');
  const escape = new KeyboardEvent('keydown', { key: 'Escape', bubbles: true, cancelable: true });
  field.dispatchEvent(escape);
  flushSync();
  expect(field.value).toBe('');
  expect(document.activeElement).not.toBe(field);
  await unmount(bar);
});

it('leaves Ctrl+K alone while a modal dialog holds the keyboard', async () => {
  const bar = mount(TitleBar, { target: document.body, props: { app: 'calendar', name: 'Zelto Calendar', placeholder: 'Search events' } });
  const dialog = document.body.appendChild(document.createElement('div'));
  dialog.setAttribute('role', 'dialog');
  dialog.setAttribute('aria-modal', 'true');
  const choice = dialog.appendChild(document.createElement('button'));
  choice.focus();
  flushSync();
  const shortcut = new KeyboardEvent('keydown', { key: 'k', ctrlKey: true, bubbles: true, cancelable: true });
  choice.dispatchEvent(shortcut);
  expect(shortcut.defaultPrevented).toBe(false);
  expect(document.activeElement).toBe(choice);
  await unmount(bar);
});
