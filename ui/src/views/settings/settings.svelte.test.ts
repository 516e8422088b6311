import { flushSync, mount, tick, unmount } from 'svelte';
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { deferred, installFakeShell, type Answer, type FakeShell } from '../../app/fakeShell';
import { appStore, initialAppStore } from '../../app/store.svelte';
import type { Account, AppInfo, UiSettings, UpdateState } from '../../app/types';
import { toastStore } from '../../kit/toasts.svelte';
import { calendar } from '../fixtures';
import { formatSize } from './update';
import SettingsView from './SettingsView.svelte';

let shell: FakeShell;
let view: ReturnType<typeof mount> | null = null;

const info: AppInfo = {
  version: '0.1.11',
  platform: 'linux',
  customTitlebar: true,
  systemLangs: ['en-GB'],
  tz: 'Europe/Madrid',
  oauth: { google: true, microsoft: true },
  dataDir: '/tmp',
  vaultLocked: false,
  vaultLock: null,
  fakeNow: null,
};

const settings: UiSettings = { uiLang: 'en', weekStart: '0', theme: 'system' };

function account(id: string, kind: string, extra: Partial<Account> = {}): Account {
  return { id, kind, name: '', email: `${id}@example.com`, config: null, lastSync: null, lastError: null, position: 0, ...extra };
}

/** Answers every command the view may send; a test replaces the ones it is about. */
function answers(extra: Record<string, Answer> = {}): Record<string, Answer> {
  return {
    trash_list: () => [],
    update_state: () => ({ state: { state: 'idle' }, kind: null, lastCheck: null }),
    settings_set: ({ patch }) => ({ ...appStore.settings, ...(patch as UiSettings) }),
    accounts: () => ({ accounts: appStore.accounts, calendars: appStore.calendars, defaultCalendar: appStore.defaultCalendar, myEmails: [] }),
    instances: () => [],
    invitations: () => [],
    ...extra,
  };
}

beforeEach(() => {
  Object.assign(appStore, initialAppStore());
  appStore.info = { ...info };
  appStore.settings = { ...settings };
  appStore.accounts = [account('local', 'local')];
  appStore.calendars = [calendar('local:personal', 'verde', '')];
  appStore.view = 'settings';
  toastStore.items = [];
  shell = installFakeShell(answers());
});

afterEach(async () => {
  if (view) await unmount(view);
  view = null;
  delete window.__zcShell;
  document.body.innerHTML = '';
});

/** Lets the commands answer and the view redraw. */
async function settle() {
  for (let i = 0; i < 5; i++) await tick();
  await new Promise((resolve) => setTimeout(resolve, 0));
  flushSync();
}

async function render() {
  view = mount(SettingsView, { target: document.body.appendChild(document.createElement('div')) });
  await settle();
}

const one = <T extends Element = HTMLElement>(selector: string) => document.querySelector<T>(selector);
const all = (selector: string) => [...document.querySelectorAll<HTMLElement>(selector)];
const text = (element: Element | null | undefined) => element?.textContent?.replace(/\s+/g, ' ').trim() ?? '';
const toasts = () => toastStore.items.map((toast) => toast.text);
const sent = (cmd: string) => shell.calls.filter((call) => call.cmd === cmd).map((call) => call.args);

function menuLabelled(label: string): HTMLSelectElement {
  const found = all('.sv label').find((l) => l.textContent?.trim() === label) as HTMLLabelElement | undefined;
  const menu = found && document.getElementById(found.htmlFor);
  if (!(menu instanceof HTMLSelectElement)) throw new Error(`no menu labelled ${label}`);
  return menu;
}

async function choose(label: string, value: string) {
  const menu = menuLabelled(label);
  menu.value = value;
  menu.dispatchEvent(new Event('change', { bubbles: true }));
  await settle();
}

async function press(element: Element | null | undefined) {
  if (!element) throw new Error('nothing to press');
  (element as HTMLElement).click();
  await settle();
}

describe('the settings controls', () => {
  it('show the settings as set and write a change at once, reloading the range for the week start', async () => {
    await render();
    expect(text(menuLabelled('Week starts on').selectedOptions[0])).toBe('Sunday');
    expect(text(menuLabelled('Week view').selectedOptions[0])).toBe('Work week (Mon–Fri)');
    expect(menuLabelled('Week starts on').options[0]?.textContent).toBe('By region');

    await choose('Week starts on', 'auto');
    expect(sent('settings_set')).toEqual([{ patch: { weekStart: 'auto' } }]);
    expect(appStore.settings.weekStart).toBe('auto');
    expect(shell.log).toContain('instances');

    const loads = shell.log.filter((cmd) => cmd === 'instances').length;
    await choose('Week view', 'full');
    expect(sent('settings_set').at(-1)).toEqual({ patch: { workWeek: false } });
    expect(appStore.settings.workWeek).toBe(false);
    expect(shell.log.filter((cmd) => cmd === 'instances')).toHaveLength(loads + 1);
  });

  it('keep a refused choice on show without applying it', async () => {
    shell.answers.settings_set = () => {
      throw 'disco lleno';
    };
    await render();
    await choose('Theme', 'dark');
    expect(menuLabelled('Theme').value).toBe('dark');
    expect(appStore.settings.theme).toBe('system');
    expect(document.documentElement.hasAttribute('data-theme')).toBe(false);
  });

  it('store the system title bar as "system" and say it applies at the next start; no menu on Windows', async () => {
    await render();
    expect(text(menuLabelled('Title bar').selectedOptions[0])).toBe('Integrated (Zelto)');
    await choose('Title bar', 'system');
    expect(sent('settings_set')).toEqual([{ patch: { titlebar: 'system' } }]);
    expect(toasts()).toEqual(['Restart Zelto Calendar to apply it.']);
    await unmount(view!);
    view = null;

    appStore.info = { ...info, platform: 'windows' };
    await render();
    expect(all('.sv label').map((l) => l.textContent?.trim())).not.toContain('Title bar');
  });

  it('write a switch as true or false', async () => {
    await render();
    const reduce = all('.sv input[role=switch]').find((s) => s.id && text(one(`label[for="${s.id}"]`)) === 'Reduce motion') as HTMLInputElement;
    expect(reduce.checked).toBe(false);
    reduce.click();
    await settle();
    expect(sent('settings_set')).toEqual([{ patch: { reduceMotion: true } }]);
    expect(document.documentElement.getAttribute('data-reduce-motion')).toBe('true');
  });
});

describe('the accounts card', () => {
  beforeEach(() => {
    appStore.accounts = [
      account('local', 'local'),
      account('icloud-1', 'icloud', { name: 'Casa', lastError: 'auth' }),
      account('google-1', 'google', { lastError: 'auth' }),
      account('caldav-1', 'caldav', { name: 'Trabajo', lastError: 'offline' }),
    ];
  });

  const row = (id: string) => one(`[data-account="${id}"]`);

  it('shows each account with its status and only the repairs it needs', async () => {
    await render();
    const rows = all('.acc').map((r) => [text(r.querySelector('.name')), text(r.querySelector('.status')), r.querySelector('.status.warn') !== null]);
    expect(rows).toEqual([
      ['On this computer', 'Only on this computer', false],
      ['Casa', 'iCloud · Sign in again', true],
      ['google-1@example.com', 'Google · Sign in again', true],
      ['Trabajo', 'CalDAV · Offline', true],
    ]);
    expect(all('.pw').map((f) => f.closest('.acc')?.getAttribute('data-account'))).toEqual(['icloud-1']);
    expect(row('local')?.querySelectorAll('button')).toHaveLength(0);
    expect(row('caldav-1')?.querySelectorAll('button[aria-label="Sync now"], button[aria-label="Remove account"]')).toHaveLength(2);
  });

  it('opens the connection dialog on the kind from "Sign in again", and on the menu from the add button', async () => {
    await render();
    const signIn = [...row('google-1')!.querySelectorAll('button')].find((b) => text(b) === 'Sign in again');
    await press(signIn);
    expect(appStore.connect).toBe('google');
    await press(all('.sv button').find((b) => text(b) === 'Connect calendars'));
    expect(appStore.connect).toBe(true);
  });

  it('asks to confirm a removal for one account at a time', async () => {
    shell.answers.remove_account = () => null;
    await render();
    await press(row('icloud-1')?.querySelector('button[aria-label="Remove account"]'));
    await press(row('caldav-1')?.querySelector('button[aria-label="Remove account"]'));
    expect(all('.confirm').map((c) => c.closest('.acc')?.getAttribute('data-account'))).toEqual(['caldav-1']);
    expect(document.activeElement?.textContent?.trim()).toBe('Remove it');
    await press(row('caldav-1')?.querySelector('.confirm button'));
    expect(sent('remove_account')).toEqual([{ id: 'caldav-1' }]);
    expect(all('.confirm')).toHaveLength(0);
    expect(shell.log.filter((c) => c === 'accounts')).toHaveLength(1);
  });

  it('reconnects with a typed password, and never with an empty one', async () => {
    const reply = deferred<unknown>();
    shell.answers.set_password = () => reply.promise;
    await render();
    const field = row('icloud-1')!.querySelector('input') as HTMLInputElement;
    const button = row('icloud-1')!.querySelector('.pw button') as HTMLButtonElement;
    expect(button.disabled).toBe(true);

    field.value = 'abcd-efgh';
    field.dispatchEvent(new Event('input', { bubbles: true }));
    flushSync();
    await press(button);
    reply.reject('el almacén de claves está bloqueado');
    await settle();
    expect(sent('set_password')).toEqual([{ id: 'icloud-1', password: 'abcd-efgh' }]);
    expect(field.value).toBe('abcd-efgh');
    expect(toasts()).toEqual([]);

    shell.answers.set_password = () => ({ accountId: 'icloud-1', pushed: 0, pulled: 3, deleted: 0, conflicts: 0, error: null, errorKind: null });
    await press(button);
    expect(field.value).toBe('');
    expect(toasts()).toEqual(['Reconnected']);
  });

  it('syncs one account by hand and tells of a failed sync', async () => {
    const reply = deferred<unknown>();
    shell.answers.sync_now = () => reply.promise;
    await render();
    await press(row('caldav-1')?.querySelector('button[aria-label="Sync now"]'));
    expect(row('caldav-1')?.querySelector('.sync.turning')).not.toBeNull();
    const clean = { pushed: 0, pulled: 0, deleted: 0, conflicts: 0, refused: 0, leftOut: [], failedCalendars: [] };
    reply.resolve([{ accountId: 'caldav-1', ...clean, error: 'no autorizado', errorKind: 'auth' }]);
    await settle();
    expect(row('caldav-1')?.querySelector('.sync.turning')).toBeNull();
    expect(sent('sync_now')).toEqual([{ accountId: 'caldav-1' }]);
    expect(toasts()).toEqual(['Sign in again']);

    shell.answers.sync_now = () => {
      throw 'tarea cancelada';
    };
    await press(row('caldav-1')?.querySelector('button[aria-label="Sync now"]'));
    expect(toasts().at(-1)).toBe('Couldn’t sync');

    // One calendar refused while the account answered: named, with no password asked for; the change
    // the pass took back is in the trash, which the card shows at once.
    const trashLoads = shell.log.filter((c) => c === 'trash_list').length;
    shell.answers.sync_now = () => [
      { accountId: 'caldav-1', ...clean, conflicts: 1, refused: 1, failedCalendars: ['Proyectos'], error: 'calendario Proyectos: 403', errorKind: 'other' },
    ];
    appStore.accounts = appStore.accounts.map((a) => (a.id === 'caldav-1' ? { ...a, lastError: 'other' } : a));
    await press(row('caldav-1')?.querySelector('button[aria-label="Sync now"]'));
    expect(toasts().slice(-2)).toEqual(['Couldn’t sync: Proyectos', 'Trabajo: 1 change couldn’t be saved to the server. It is in the trash.']);
    expect(shell.log.filter((c) => c === 'trash_list').length).toBe(trashLoads + 1);
    expect(text(row('caldav-1')?.querySelector('.status'))).toBe('CalDAV · Couldn’t sync: Proyectos');
    expect(row('caldav-1')?.querySelector('.pw')).toBeNull();
  });
});

describe('the calendars card', () => {
  it('shows, recolours and picks the default calendar; a read-only one cannot be the default', async () => {
    appStore.accounts = [account('local', 'local'), account('ics-1', 'ics')];
    appStore.calendars = [
      calendar('local:personal', 'verde', ''),
      { ...calendar('ics-1:1', 'gris', 'Festivos'), accountId: 'ics-1', readonly: true },
      calendar('local:abc', 'rojo', 'Deporte'),
    ];
    shell.answers.calendar_update = () => null;
    await render();
    const cals = all('.cal');
    expect(cals.map((c) => text(c.querySelector('.text')))).toEqual([
      'Personal On this computer',
      'Festivos Subscription · read-only',
      'Deporte On this computer',
    ]);
    const radios = cals.map((c) => c.querySelector('input[type=radio]') as HTMLInputElement);
    expect(radios.map((r) => [r.checked, r.disabled])).toEqual([[true, false], [false, true], [false, false]]);
    expect(cals[0]?.querySelector('.ink.on')?.getAttribute('aria-label')).toBe('verde');

    await press(cals[2]?.querySelector('.ink[aria-label="indigo"]'));
    (cals[2]?.querySelector('input[type=checkbox]') as HTMLInputElement).click();
    await settle();
    expect(sent('calendar_update')).toEqual([
      { id: 'local:abc', patch: { ink: 'indigo' } },
      { id: 'local:abc', patch: { enabled: false } },
    ]);
    radios[2]?.click();
    await settle();
    expect(sent('settings_set')).toEqual([{ patch: { defaultCalendar: 'local:abc' } }]);
    expect(shell.log.filter((c) => c === 'accounts')).toHaveLength(3);
  });
});

describe('the trash card', () => {
  it('lists the trash as given, restores an item and says so', async () => {
    let trash = [
      { id: 7, calendarId: 'local:personal', uid: 'b', summary: '', deletedAt: Date.now() / 1000 - 120, reason: 'conflict' },
      { id: 3, calendarId: 'local:personal', uid: 'a', summary: 'Dentista', deletedAt: Date.now() / 1000 - 7200, reason: 'archived' },
    ];
    shell.answers.trash_list = () => trash;
    shell.answers.trash_restore = () => {
      trash = trash.slice(0, 1);
      return null;
    };
    await render();
    expect(all('.item').map(text)).toEqual([
      '(No title) Changed on the server at the same time · 2 min. ago Restore',
      'Dentista archived · 2 hr. ago Restore',
    ]);
    await press(all('.item')[1]?.querySelector('button'));
    expect(sent('trash_restore')).toEqual([{ id: 3 }]);
    expect(all('.item .title').map(text)).toEqual(['(No title)']);
    expect(shell.log).toContain('accounts');
    expect(toasts()).toEqual(['Event restored']);
  });

  it('says so when the event of a row is already in the calendar, and drops the row without a reload', async () => {
    let trash = [{ id: 4, calendarId: 'local:personal', uid: 'a', summary: 'Dentista', deletedAt: Date.now() / 1000 - 60, reason: 'deleted' }];
    shell.answers.trash_list = () => trash;
    shell.answers.trash_restore = () => {
      trash = [];
      return 'already_there';
    };
    await render();
    const reloads = shell.log.filter((c) => c === 'accounts').length;
    await press(all('.item')[0]?.querySelector('button'));
    expect(all('.item')).toEqual([]);
    expect(shell.log.filter((c) => c === 'accounts')).toHaveLength(reloads);
    expect(toasts()).toEqual(['That event is already in the calendar']);
  });

  it('shows an empty trash when the list cannot be read', async () => {
    shell.answers.trash_list = () => {
      throw 'base de datos bloqueada';
    };
    await render();
    expect(text(one('.trash .empty'))).toBe('The trash is empty.');
  });
});

describe('the about card', () => {
  const status = () => text(one('.sv .upd-status'));

  // [the updater's state, what the status block reads]
  const cases: [UpdateState, string][] = [
    [{ state: 'upToDate', at: Date.now() - 5_000 }, 'You have the latest version · checked now'],
    [{ state: 'failed', error: 'cancelled' }, 'Update cancelled.'],
    [{ state: 'failed', error: 'firma no válida' }, 'Couldn’t check for updates: firma no válida'],
    [
      { state: 'available', version: '0.1.12', notes: '• Uno\n• Dos', kind: null, page: 'https://example.com/d', size: null },
      'Version 0.1.12 is available • Uno • Dos This copy can’t update itself (it wasn’t installed from a Karvonix package). Get the new version from the website. Open the download page',
    ],
    [
      { state: 'available', version: '0.1.12', notes: '', kind: 'deb', page: null, size: 1_572_864 },
      'Version 0.1.12 is available 1.5 MB Install and restart Your system will ask for your password to install it.',
    ],
    [{ state: 'available', version: '0.1.12', notes: '', kind: 'appimage', page: null, size: null }, 'Version 0.1.12 is available Install and restart'],
    [{ state: 'available', version: '0.1.12', notes: '', kind: 'rpm', page: null, size: null }, 'Version 0.1.12 is available Install and restart'],
    [{ state: 'downloading', version: '0.1.12', done: 0, total: 0 }, 'Version 0.1.12 is available Downloading… 0.0 MB of 0.0 MB'],
    // A size the updater leaves out is written as nothing, not as 0.0 MB.
    [{ state: 'downloading', version: '0.1.12', done: 1_572_864 } as UpdateState, 'Version 0.1.12 is available Downloading… 1.5 MB of'],
    [{ state: 'ready', version: '0.1.12', path: '/tmp/p' }, 'Version 0.1.12 is available Installing… Zelto Calendar will restart.'],
    [{ state: 'idle' }, ''],
  ];
  it.each(cases)('shows the state %j', async (state, expected) => {
    shell.answers.update_state = () => ({ state, kind: null, lastCheck: null });
    await render();
    expect(status()).toBe(expected);
  });

  it('fills the download bar to the share done, and leaves it empty without a total', async () => {
    shell.answers.update_state = () => ({ state: { state: 'downloading', version: '2', done: 3, total: 12 }, kind: null, lastCheck: null });
    await render();
    expect(one('.bar')?.getAttribute('aria-valuenow')).toBe('3');
    expect(one('.bar')?.getAttribute('aria-valuemax')).toBe('12');
    expect(one('.fill')?.style.width).toBe('25%');
    appStore.update = { state: 'downloading', version: '2', done: 3, total: 0 };
    flushSync();
    expect(one('.fill')?.style.width).toBe('0%');
    expect((one('.check button') as HTMLButtonElement).disabled).toBe(true);
  });

  it('reads "checked" from the last check when the updater is idle', async () => {
    shell.answers.update_state = () => ({ state: { state: 'idle' }, kind: 'deb', lastCheck: Date.now() - 3 * 3_600_000 });
    await render();
    expect(status()).toBe('You have the latest version · checked 3 hr. ago');
    expect(one('.sv .upd-status .ok')).toBeNull();
  });

  it('checks in the interface language and shows a failed check', async () => {
    const reply = deferred<unknown>();
    shell.answers.update_check = () => reply.promise;
    await render();
    const button = one('.check button') as HTMLButtonElement;
    expect(text(button)).toBe('Check for updates');
    await press(button);
    expect(text(button)).toBe('Checking…');
    expect(button.disabled).toBe(true);
    expect(sent('update_check')).toEqual([{ lang: 'en' }]);
    reply.resolve({ state: 'failed', error: 'HTTP 404 Not Found' });
    await settle();
    expect(status()).toBe('Couldn’t check for updates: HTTP 404 Not Found');
    expect(button.disabled).toBe(false);
  });

  it('brings the install button back after a failed installation, with its reason', async () => {
    let state: UpdateState = { state: 'available', version: '0.1.12', notes: '', kind: 'deb', page: null, size: null };
    shell.answers.update_state = () => ({ state, kind: 'deb', lastCheck: null });
    const reply = deferred<unknown>();
    shell.answers.update_install = () => reply.promise;
    await render();
    await press(all('.upd button').find((b) => text(b) === 'Install and restart'));
    expect(status()).toContain('Installing… Zelto Calendar will restart.');
    expect((one('.check button') as HTMLButtonElement).disabled).toBe(true);
    state = { state: 'failed', error: 'la suma SHA-256 no coincide' };
    reply.reject('la suma SHA-256 no coincide');
    await settle();
    expect(status()).toBe('Couldn’t check for updates: la suma SHA-256 no coincide');
    expect(shell.log.filter((c) => c === 'update_state')).toHaveLength(2);

    state = { state: 'available', version: '0.1.12', notes: '', kind: 'deb', page: null, size: null };
    appStore.update = state;
    flushSync();
    shell.answers.update_install = () => {
      throw 'instalación cancelled por el usuario';
    };
    await press(all('.upd button').find((b) => text(b) === 'Install and restart'));
    expect(text(one('.upd .warn'))).toBe('Update cancelled.');
  });

  it('shows the notes of the running version, and none for a version without notes', async () => {
    await render();
    expect(text(one('.notes summary'))).toBe('What’s new in 0.1.11');
    expect(one('.notes .text')?.textContent).toContain('credential store');
    await unmount(view!);
    view = null;
    appStore.info = { ...info, version: '9.9.9' };
    await render();
    expect(one('.notes')).toBeNull();
  });

  it('lists the other Zelto apps, and its suggestion link asks for the suggestion dialog', async () => {
    appStore.linkApps = [
      { app: 'calendar', name: 'Zelto Calendar', actions: [] },
      { app: 'note', name: 'Zelto Note', actions: [] },
      { app: 'mail', name: 'Zelto Mail', actions: [] },
    ];
    await render();
    expect(all('.sv .note').map(text)).toEqual(['Installed Zelto apps on this computer: Zelto Note, Zelto Mail.']);
    expect(all('.links button').map(text)).toEqual(['User guide', 'Privacy', 'Send a suggestion']);
    await press(all('.links button').find((b) => text(b) === 'Send a suggestion'));
    expect(appStore.suggest).toBe(true);
  });
});

it('writes sizes in megabytes with one decimal in the locale', () => {
  expect([formatSize(1_572_864, 'en'), formatSize(1_572_864, 'de'), formatSize(null, 'en')]).toEqual(['1.5 MB', '1,5 MB', '']);
});
