import { flushSync, mount, unmount } from 'svelte';
import { afterEach, expect, it, vi } from 'vitest';
import App from './App.svelte';
import type { Shell } from './lib/bridge';

afterEach(() => {
  delete window.__zcShell;
  document.body.innerHTML = '';
});

it('tells the native half once that the interface is ready', async () => {
  const invoke = vi.fn(async () => null);
  window.__zcShell = { invoke, listen: () => () => {}, window: {} as Shell['window'] };
  const target = document.body.appendChild(document.createElement('div'));
  const app = mount(App, { target });
  flushSync();
  expect(invoke).toHaveBeenCalledTimes(1);
  expect(invoke).toHaveBeenCalledWith('ui_ready', {});
  expect(target.textContent).toContain('Zelto Calendar');
  await unmount(app);
});

it('logs a refused ui_ready instead of dropping it', async () => {
  window.__zcShell = {
    invoke: async () => Promise.reject('sin respuesta'),
    listen: () => () => {},
    window: {} as Shell['window'],
  };
  const error = vi.spyOn(console, 'error').mockImplementation(() => {});
  const app = mount(App, { target: document.body.appendChild(document.createElement('div')) });
  flushSync();
  await vi.waitFor(() => expect(error).toHaveBeenCalledWith('ui_ready:', 'sin respuesta'));
  error.mockRestore();
  await unmount(app);
});
