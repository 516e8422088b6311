
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { localeState, setLocale } from '../i18n';
import { toastStore } from '../kit/toasts.svelte';
import { boot, startShell } from './boot';
import { resetClock } from './clock';
import { dateKey } from './dates';
import { deferred, installFakeShell, type Answer, type FakeShell } from './fakeShell';
import { resetNotices, shellState } from './notices.svelte';
import { appStore, resetAppStore } from './store.svelte';

// Every date here is read in a zone with daylight-saving changes.
vi.stubEnv('TZ', 'Europe/Madrid');

const info = {
  version: '0.1.11',
  platform: 'linux',
  customTitlebar: true,
  systemLangs: ['es_ES.UTF-8'],
  tz: 'Europe/Madrid',
  oauth: { google: false, microsoft: false },
  dataDir: '/tmp/zc',
  vaultLocked: false,
  vaultLock: null,
  fakeNow: '2026-03-12T08:00:00Z',
};

function nativeHalf(overrides: Record<string, Answer> = {}): Record<string, Answer> {
  return {
    app_info: () => info,
    settings_get: () => ({ theme: 'dark', language: 'system', defaultView: 'month', reduceMotion: true, uiLang: 'es' }),
    settings_set: () => ({}),
    accounts: () => ({ accounts: [{ id: 'local', kind: 'local' }], calendars: [{ id: 'local:personal' }], defaultCalendar: 'local:personal', myEmails: [] }),
    instances: () => [],
    invitations: () => [],
    link_apps: () => [{ app: 'mail', name: 'Zelto Mail', actions: [] }],
    update_state: () => ({ state: { state: 'upToDate', at: 1 }, kind: null, lastCheck: null }),
    ui_ready: () => null,
    link_pending: () => [],
    ...overrides,
  };
}

let shell: FakeShell;
let errors: ReturnType<typeof vi.spyOn>;
beforeEach(() => {
  resetAppStore();
  resetNotices();
  toastStore.items = [];
  errors = vi.spyOn(console, 'error').mockImplementation(() => {});
  document.documentElement.removeAttribute('data-theme');
});
afterEach(() => {
  resetClock();
  vi.restoreAllMocks();
  vi.useRealTimers();
  delete window.__zcShell;
});

describe('boot', () => {
  it('loads everything in order and says it is ready only once the view area is shown', async () => {
    shell = installFakeShell(nativeHalf({ 'window:isMaximized': () => true }));
    let readyWhenAsked: boolean | undefined;
    shell.answers.ui_ready = () => {
      readyWhenAsked = appStore.ready;
      return null;
    };
    await boot();
    expect(shell.log).toEqual([
      'app_info',
      'settings_get',
      'accounts',
      'instances',
      'invitations',
      'link_apps',
      'update_state',
      'ui_ready',
      'window:isMaximized',
      'link_pending',
    ]);
    expect(readyWhenAsked).toBe(true);
    // The shifted clock gives today; the default view comes from the settings.
    expect([appStore.view, dateKey(appStore.cursor), dateKey(appStore.now)]).toEqual(['month', '2026-03-12', '2026-03-12']);
    expect(shell.calls.find((c) => c.cmd === 'instances')?.args).toEqual({ from: '2026-02-22T23:00:00.000Z', to: '2026-04-05T22:00:00.000Z' });
    const root = document.documentElement;
    expect([root.dataset.os, root.dataset.theme, root.dataset.reduceMotion, localeState.lang]).toEqual(['linux', 'dark', 'true', 'es']);
    expect(appStore.linkApps.map((a) => a.app)).toEqual(['mail']);
    expect(appStore.update).toEqual({ state: 'upToDate', at: 1 });
    expect(shellState.maximized).toBe(true);
    expect(toastStore.items).toEqual([]);
  });

  const stops: [string, string, string[]][] = [
    ['app_info', 'app_info', ['app_info']],
    ['settings_get', 'settings_get', ['app_info', 'settings_get']],
    ['accounts', 'accounts', ['app_info', 'settings_get', 'accounts', 'instances', 'invitations']],
  ];
  for (const [name, failing, log] of stops) {
    it(`ends at a failed ${name}, before the view area and ui_ready`, async () => {
      shell = installFakeShell(nativeHalf({ [failing]: () => Promise.reject(`${failing} falló`) }));
      await expect(boot()).rejects.toBe(`${failing} falló`);
      expect(shell.log.filter((c) => c !== 'settings_set')).toEqual(log);
      expect(appStore.ready).toBe(false);
    });
  }

  it('absorbs failures of the rail, the update state and the maximised query', async () => {
    shell = installFakeShell(
      nativeHalf({
        link_apps: () => Promise.reject('Command link_apps not found'),
        update_state: () => Promise.reject('aún no'),
        'window:isMaximized': () => Promise.reject('sin ventana'),
        link_pending: () => Promise.reject('aún no'),
      }),
    );
    shellState.maximized = true;
    await boot();
    expect([appStore.linkApps, appStore.update, shellState.maximized, appStore.ready]).toEqual([[], { state: 'idle' }, false, true]);
    expect(errors).toHaveBeenCalledWith('link_apps:', 'Command link_apps not found');
    expect(toastStore.items).toEqual([]);
  });

  it('takes the pending link requests side by side, after ui_ready', async () => {
    const first = deferred<unknown>();
    shell = installFakeShell(
      nativeHalf({
        link_pending: () => [{ id: 'a' }, { id: 'b' }],
        link_take: (args) => (args.id === 'a' ? first.promise : null),
      }),
    );
    await boot();
    expect(shell.calls.filter((c) => c.cmd === 'link_take').map((c) => c.args.id)).toEqual(['a', 'b']);
    first.resolve({ id: 'a', kind: 'create', fromApp: 'note', verified: true, payload: { title: 'Nota' } });
    await vi.waitFor(() => expect(appStore.editor?.draft.summary).toBe('Nota'));
  });

  it('shows the vault notice, with why, when the vault is locked at start', async () => {
    shell = installFakeShell(nativeHalf({ app_info: () => ({ ...info, vaultLocked: true, vaultLock: 'key-file' }) }));
    await boot();
    expect([shellState.vaultLocked, shellState.vaultCause]).toEqual([true, 'key-file']);
  });
});

describe('startShell', () => {
  it('listens before the boot ends and handles events at once', async () => {
    const settings = deferred<unknown>();
    shell = installFakeShell(nativeHalf({ settings_get: () => settings.promise }));
    const stop = startShell();
    expect(shell.listening().sort()).toEqual(['changed', 'import', 'link', 'open-link', 'reminder', 'settings', 'sync', 'update', 'vault']);
    shell.emit('sync', { state: 'running' });
    expect(appStore.syncing).toBe(true);
    shell.emit('reminder', { summary: '<img src=x onerror=alert(1)> Dentista' });
    expect(toastStore.items.map((t) => [t.text, t.ms])).toEqual([['<img src=x onerror=alert(1)> Dentista', 10000]]);
    // A file given to the program that is too big to preview is refused in words, in the person's language.
    setLocale('es', '24');
    shell.emit('import', { error: 'too_big' });
    expect(toastStore.items.map((t) => t.text).slice(1)).toEqual([
      'Ese archivo es demasiado grande para importarlo de una vez. Divídalo en archivos más pequeños.',
    ]);
    expect(appStore.importPreview).toBeNull();
    settings.resolve({ defaultView: 'agenda' });
    await vi.waitFor(() => expect(shell.log).toContain('link_pending'));
    expect(appStore.view).toBe('agenda');
    stop();
    expect(shell.listening()).toEqual([]);
  });

  it('reloads on changed, and the accounts when a sync or the vault ends', async () => {
    shell = installFakeShell(nativeHalf());
    const stop = startShell();
    await vi.waitFor(() => expect(shell.log).toContain('link_pending'));
    shell.log.length = 0;
    shell.emit('changed', { why: 'local' });
    shell.emit('sync', { state: 'idle', reports: [] });
    shell.emit('vault', { locked: false });
    expect(shell.log).toEqual(['accounts', 'instances', 'invitations', 'accounts', 'accounts']);
    expect(appStore.syncing).toBe(false);
    shell.emit('vault', { locked: true });
    expect(shellState.vaultLocked).toBe(true);
    shell.emit('settings', { theme: 'light', uiLang: 'es', language: 'es' });
    expect(document.documentElement.dataset.theme).toBe('light');
    shell.answers['window:isMaximized'] = () => true;
    shell.resize();
    await vi.waitFor(() => expect(shellState.maximized).toBe(true));
    stop();
  });

  it('tells after a background sync what went back to the trash, and its action opens the trash', async () => {
    shell = installFakeShell(
      nativeHalf({
        accounts: () => ({ accounts: [{ id: 'local', kind: 'local' }, { id: 'caldav-1', kind: 'caldav', name: 'Casa', email: '' }], calendars: [], defaultCalendar: 'local:personal', myEmails: [] }),
      }),
    );
    const stop = startShell();
    await vi.waitFor(() => expect(shell.log).toContain('link_pending'));
    setLocale('en', '24');
    const report = { accountId: 'caldav-1', pushed: 0, pulled: 0, deleted: 0, conflicts: 2, error: null, errorKind: null, refused: 2, leftOut: [], failedCalendars: ['Trabajo'] };
    shell.emit('sync', { state: 'idle', reports: [report] });
    await vi.waitFor(() => expect(toastStore.items).toHaveLength(1));
    expect(toastStore.items.map((t) => t.text)).toEqual(['Casa: 2 changes couldn’t be saved to the server. They are in the trash.']);
    expect(appStore.syncFailures).toEqual({ 'caldav-1': ['Trabajo'] });
    const trash = toastStore.items[0]!;
    expect(trash.action?.label).toBe('Open the trash');
    await trash.action?.run();
    expect(appStore.view).toBe('settings');
    stop();
  });

  it('touches the clock every 30 seconds and stops it when unmounted', async () => {
    vi.useFakeTimers({ toFake: ['setInterval', 'clearInterval'] });
    shell = installFakeShell(nativeHalf({ app_info: () => new Promise(() => {}) }));
    const stop = startShell();
    const before = appStore.now;
    vi.advanceTimersByTime(30_000);
    expect(appStore.now).not.toBe(before);
    stop();
    const after = appStore.now;
    vi.advanceTimersByTime(60_000);
    expect(appStore.now).toBe(after);
  });
});
