import { flushSync, mount, unmount } from 'svelte';
import { afterEach, beforeAll, beforeEach, expect, it, vi } from 'vitest';
import App from './App.svelte';
import { installFakeShell, type Answer, type FakeShell } from './app/fakeShell';
import { resetNotices } from './app/notices.svelte';
import { appStore, resetAppStore } from './app/store.svelte';
import { toastStore } from './kit/toasts.svelte';

vi.stubEnv('TZ', 'Europe/Madrid');

// jsdom has no Web Animations; the toasts' entrance only needs an animation that reports its end.
beforeAll(() => {
  Element.prototype.animate ??= function animate() {
    const animation = { onfinish: null as null | (() => void), cancel() {}, play() {}, pause() {}, currentTime: 0 };
    setTimeout(() => animation.onfinish?.(), 0);
    return animation as unknown as Animation;
  };
});

function invitation(id: string, state: string, cancelled: boolean) {
  return {
    id, summary: id, start: '2026-03-13T09:00:00Z', end: '2026-03-13T10:00:00Z', allDay: false, location: '',
    organizer: null, attendees: 1, source: 'file', calendarId: null, state, myPartstat: 'needs-action',
    conflicts: [], cancelled, occurrences: [], changes: [],
  };
}

function nativeHalf(overrides: Record<string, Answer> = {}): Record<string, Answer> {
  return {
    app_info: () => ({
      version: '0.1.11',
      platform: 'linux',
      customTitlebar: true,
      systemLangs: [],
      tz: 'Europe/Madrid',
      oauth: { google: false, microsoft: false },
      dataDir: '/tmp/zc',
      vaultLocked: false,
      vaultLock: null,
      fakeNow: '2026-03-12T08:00:00Z',
    }),
    settings_get: () => ({ language: 'en', uiLang: 'en', theme: 'system' }),
    accounts: () => ({
      accounts: [{ id: 'local', kind: 'local', name: '', email: '', lastSync: null, lastError: null, position: 0 }],
      calendars: [{ id: 'local:personal', accountId: 'local', name: '', ink: 'azul', enabled: true, readonly: false, pending: 0 }],
      defaultCalendar: 'local:personal',
      myEmails: [],
    }),
    instances: () => [],
    invitations: () => [
      invitation('i1', 'pending', false),
      invitation('i2', 'pending', true),
      invitation('i3', 'responded', false),
    ],
    link_apps: () => Promise.reject('Command link_apps not found'),
    update_state: () => Promise.reject('Command update_state not found'),
    ui_ready: () => null,
    link_pending: () => [],
    ...overrides,
  };
}

let shell: FakeShell;
let target: HTMLElement;
beforeEach(() => {
  resetAppStore();
  resetNotices();
  toastStore.items = [];
  vi.spyOn(console, 'error').mockImplementation(() => {});
  target = document.body.appendChild(document.createElement('div'));
});
afterEach(() => {
  vi.restoreAllMocks();
  delete window.__zcShell;
  document.body.innerHTML = '';
});

async function mountBooted(overrides: Record<string, Answer> = {}) {
  shell = installFakeShell(nativeHalf(overrides));
  const app = mount(App, { target });
  await vi.waitFor(() => expect(shell.log).toContain('link_pending'));
  flushSync();
  return app;
}

/** The text of the first match, with the locale's narrow and thin spaces read as plain ones. */
const text = (selector: string) => target.querySelector(selector)?.textContent?.replace(/\s/g, ' ').trim();
const button = (name: string) => target.querySelector<HTMLButtonElement>(`button[aria-label="${name}"]`);

it('boots into the week of the fake today and tells the native half once that it is ready', async () => {
  const app = await mountBooted();
  expect(shell.log.filter((c) => c === 'ui_ready')).toHaveLength(1);
  expect(appStore.ready).toBe(true);
  expect(text('h1')).toBe('March 9 – 13');
  expect(text('.sub')).toBe('week 11');
  expect(target.querySelector('.view')?.getAttribute('data-view')).toBe('week');
  expect(target.querySelector('[role="tab"][aria-selected="true"]')?.textContent?.trim()).toBe('Week');
  // The rounded window controls of a custom title bar off Windows, and the badge of one pending invitation.
  expect(target.querySelectorAll('.wc.linux')).toHaveLength(3);
  expect(text('.count')).toBe('1');
  // Only the calendar itself is known: the rail draws nothing.
  expect(target.querySelector('nav.rail')).toBeNull();
  await unmount(app);
  expect(shell.listening()).toEqual([]);
});

// A start whose calendar could not open because its disk is full: the window comes up and says so, and
// asks the native half for nothing else.
it('says the disk is full when the calendar could not open for it', async () => {
  shell = installFakeShell(
    nativeHalf({ app_info: () => ({ ...(nativeHalf().app_info as () => object)(), customTitlebar: false, startFailure: 'disk-full' }) }),
  );
  const app = mount(App, { target });
  await vi.waitFor(() => expect(shell.log).toContain('ui_ready'));
  flushSync();
  expect(shell.log).toEqual(['app_info', 'ui_ready']);
  expect(text('[role="alert"]')).toBe(
    "The disk that holds your calendar is full, so Zelto Calendar can't open it. Free some space on it (/tmp/zc), then close this window and open Zelto Calendar again.",
  );
  expect(target.querySelector('.view')).toBeNull();
  await unmount(app);
});

it('shows no view area and hides the window until the boot gets through', async () => {
  shell = installFakeShell(nativeHalf({ settings_get: () => Promise.reject('sin ajustes') }));
  const app = mount(App, { target });
  await vi.waitFor(() => expect(console.error).toHaveBeenCalledWith('arranque:', 'sin ajustes'));
  flushSync();
  expect(target.querySelector('.view')).toBeNull();
  expect(shell.log).not.toContain('ui_ready');
  await unmount(app);
});

it('navigates with the period controls and the keyboard', async () => {
  const app = await mountBooted();
  button('Next')!.click();
  flushSync();
  expect(text('h1')).toBe('March 16 – 20');
  [...target.querySelectorAll<HTMLButtonElement>('[role="tab"]')].find((b) => b.textContent?.trim() === 'Month')!.click();
  flushSync();
  expect(text('h1')).toBe('March 2026');
  expect(text('.sub')).toBeUndefined();
  window.dispatchEvent(new KeyboardEvent('keydown', { key: 'i' }));
  flushSync();
  expect(text('h1')).toBe('Invitations');
  expect(text('.sub')).toBe('1 to answer');
  expect(target.querySelector('.period')).toBeNull();
  window.dispatchEvent(new KeyboardEvent('keydown', { key: 'n', cancelable: true }));
  expect(appStore.editor?.draft.start).toBe('2026-03-19T10:00:00');
  await unmount(app);
});

it('shows the vault notice, and remote texts only as text', async () => {
  const app = await mountBooted({ vault_retry: () => true });
  shell.emit('vault', { locked: true });
  shell.emit('reminder', { summary: '<img src=x onerror="alert(1)">Dentista' });
  flushSync();
  expect(text('.vault .text')).toBe("Can't open the system keyring; your passwords are safe");
  expect(target.querySelector('.toasts img')).toBeNull();
  expect(text('.toasts .text')).toBe('<img src=x onerror="alert(1)">Dentista');
  [...target.querySelectorAll<HTMLButtonElement>('.vault button')][0].click();
  await vi.waitFor(() => expect(shell.log).toContain('vault_retry'));
  shell.emit('vault', { locked: false });
  flushSync();
  expect(target.querySelector('.vault')).toBeNull();
  await unmount(app);
});

// The notice names what could not be read and what to do, the data folder included; a retry that
// leaves the vault locked takes the cause as the native half finds it now.
it('says why the vault is locked and follows the cause through a retry', async () => {
  let cause = 'key-file';
  const info = nativeHalf().app_info as () => Record<string, unknown>;
  const app = await mountBooted({
    app_info: () => ({ ...info(), vaultLocked: true, vaultLock: cause }),
    vault_retry: () => true,
  });
  const notices: Record<string, string> = {
    'key-file': "The key in vault.key can't be read, so your passwords stay locked and untouched. Put the right key back in vault.key in /tmp/zc and press Retry, or quit Zelto Calendar and move vault.bin and vault.key out of that folder to start with an empty vault.",
    'keyring-key': "The vault's key in the system keyring is damaged, so your passwords stay locked and untouched. Put the right key back in the keyring entry “Zelto Calendar” and press Retry, or quit Zelto Calendar, delete that entry and move vault.bin out of /tmp/zc to start with an empty vault.",
    'vault-file': "vault.bin in /tmp/zc can't be read, so your passwords stay locked and untouched. Make it readable for your user again and press Retry.",
    busy: 'Another Zelto Calendar process is using the vault; it opens as soon as that process lets go',
    keyring: "Can't open the system keyring; your passwords are safe",
  };
  flushSync();
  expect(text('.vault .text')).toBe(notices['key-file']);
  for (const [next, toast] of [
    ['busy', 'The vault is still locked'],
    ['keyring', "The keyring still isn't responding"],
    ['keyring-key', 'The vault is still locked'],
    ['vault-file', 'The vault is still locked'],
  ]) {
    cause = next;
    flushSync();
    [...target.querySelectorAll<HTMLButtonElement>('.vault button')][0].click();
    await vi.waitFor(() => {
      flushSync();
      expect(text('.vault .text')).toBe(notices[next]);
    });
    expect(toastStore.items.at(-1)?.text).toBe(toast);
  }
  await unmount(app);
});

it('opens a sibling application from the rail and shows why it could not', async () => {
  const app = await mountBooted({
    link_apps: () => [{ app: 'mail', name: 'Zelto Mail', actions: [] }, { app: 'calendar', name: 'Zelto Calendar', actions: [] }],
    link_open: () => Promise.reject('Zelto Mail no contesta'),
  });
  button('Zelto Mail')!.click();
  await vi.waitFor(() => expect(toastStore.items.map((t) => t.text)).toEqual(['Zelto Mail no contesta']));
  expect(shell.calls.find((c) => c.cmd === 'link_open')?.args).toEqual({ app: 'mail' });
  await unmount(app);
});

it('mounts the connection dialog from the sidebar, and the shortcuts work again after every way of closing it', async () => {
  const app = await mountBooted({ oauth_cancel: () => null });
  const views: string[] = [];
  const ways: [string, () => void][] = [
    ['close button', () => target.querySelector<HTMLButtonElement>('.dlg button[aria-label="Close"]')!.click()],
    ['Escape', () => document.activeElement!.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true }))],
    [
      'backdrop',
      () => {
        const scrim = target.querySelector('.scrim')!;
        for (const name of ['mousedown', 'mouseup', 'click']) scrim.dispatchEvent(new MouseEvent(name, { bubbles: true }));
      },
    ],
  ];
  for (const [way, close] of ways) {
    [...target.querySelectorAll<HTMLButtonElement>('.connect button')][0].click();
    flushSync();
    expect(target.querySelector('[role="dialog"]'), way).not.toBeNull();
    window.dispatchEvent(new KeyboardEvent('keydown', { key: 'a' }));
    expect(appStore.view, way).toBe('week'); // the dialog has the keyboard
    close();
    flushSync();
    await vi.waitFor(() => expect(target.querySelector('[role="dialog"]')).toBeNull());
    window.dispatchEvent(new KeyboardEvent('keydown', { key: way === 'backdrop' ? 'm' : 'a' }));
    flushSync();
    views.push(appStore.view);
    window.dispatchEvent(new KeyboardEvent('keydown', { key: 'w' }));
    flushSync();
  }
  expect(views).toEqual(['agenda', 'agenda', 'month']);
  await unmount(app);
});

it('previews files opened in quick succession in turn, telling how many wait, and frees each one it closes', async () => {
  const outcome = (summary: string, previewId: number) => ({
    kind: 'events', inviteId: null, count: 1, previewId,
    events: [{ calendarId: 'local:personal', summary, location: '', description: '', allDay: false, start: '2026-03-14T10:00:00',
      end: '2026-03-14T11:00:00', tzid: null, rrule: null, alarms: [], attendees: [], free: false }],
  });
  const app = await mountBooted({ import_end: () => null });
  for (const [name, id] of [['A', 1], ['B', 2], ['C', 3]] as const) shell.emit('import', { preview: outcome(name, id) });
  flushSync();
  const titles: (string | undefined)[] = [];
  const waitingLines: (string | undefined)[] = [];
  for (let i = 0; i < 3; i++) {
    await vi.waitFor(() => expect(target.querySelector('.imp')).not.toBeNull());
    titles.push(text('.imp .list li'));
    waitingLines.push(text('[data-testid="import-waiting"]'));
    [...target.querySelectorAll<HTMLButtonElement>('.imp .acts button')].find((b) => b.textContent?.trim() === 'Cancel')!.click();
    flushSync();
  }
  await vi.waitFor(() => expect(target.querySelector('.imp')).toBeNull());
  expect(titles.map((t) => t?.slice(0, 1))).toEqual(['A', 'B', 'C']);
  expect(waitingLines).toEqual(['Files waiting after this one: 2', 'Files waiting after this one: 1', undefined]);
  await vi.waitFor(() =>
    expect(shell.calls.filter((c) => c.cmd === 'import_end').map((c) => c.args)).toEqual([{ previewId: 1 }, { previewId: 2 }, { previewId: 3 }]),
  );
  await unmount(app);
});
