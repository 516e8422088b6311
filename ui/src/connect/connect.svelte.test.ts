import { flushSync, mount, unmount } from 'svelte';
import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest';
import { deferred, installFakeShell, type FakeShell } from '../app/fakeShell';
import { appStore, initialAppStore } from '../app/store.svelte';
import type { Account } from '../app/types';
import { translate, translatePlural } from '../i18n';
import { toastStore } from '../kit/toasts.svelte';
import { calendar, stubAnimations } from '../views/fixtures';
import ConnectDialog from './ConnectDialog.svelte';

beforeAll(stubAnimations);

let shell: FakeShell;
let dialog: ReturnType<typeof mount> | null = null;

function account(id: string, kind: string, name: string, email = ''): Account {
  return { id, kind, name, email, config: null, lastSync: null, lastError: null, position: 1 };
}

const calendarsAfter = [
  calendar('local:personal', 'azul', ''),
  { ...calendar('caldav-new:0', 'verde', 'Casa'), accountId: 'caldav-new', readonly: true },
  { ...calendar('old:0', 'rojo', 'Otro'), accountId: 'old' },
];

beforeEach(() => {
  Object.assign(appStore, initialAppStore());
  toastStore.items = [];
  shell = installFakeShell({
    instances: () => [],
    invitations: () => [],
    oauth_cancel: () => null,
    accounts: () => ({ accounts: appStore.accounts, calendars: calendarsAfter, defaultCalendar: 'local:personal', myEmails: [] }),
  });
  vi.spyOn(console, 'error').mockImplementation(() => {});
});

afterEach(async () => {
  if (dialog) await unmount(dialog);
  dialog = null;
  delete window.__zcShell;
  document.body.innerHTML = '';
  vi.restoreAllMocks();
});

function open(connect: boolean | string) {
  appStore.connect = connect;
  dialog = mount(ConnectDialog, { target: document.body });
  flushSync();
}

const q = <T extends Element = HTMLElement>(selector: string) => document.querySelector<T>(selector);
const buttonNamed = (name: string) =>
  [...document.querySelectorAll<HTMLButtonElement>('.dlg button')].find(
    (b) => b.getAttribute('aria-label') === name || b.textContent?.trim() === name,
  );
function type(selector: string, value: string) {
  const input = q<HTMLInputElement>(selector)!;
  input.value = value;
  input.dispatchEvent(new Event('input', { bubbles: true }));
  flushSync();
}
function submit() {
  q<HTMLFormElement>('.dlg form')!.requestSubmit();
  flushSync();
}
const step = () => q('.content')?.getAttribute('data-step');
const errorBlock = () => q('[role="alert"]')?.textContent?.trim() ?? null;

describe('the connection dialog', () => {
  it('opens on the menu with its six rows, or straight on a kind whose back leads to the menu', () => {
    open(true);
    expect(q('[role="dialog"]')?.getAttribute('aria-label')).toBe(translate('connect_calendars'));
    expect([...document.querySelectorAll('.row')].map((r) => r.getAttribute('data-kind'))).toEqual([
      'microsoft', 'google', 'icloud', 'caldav', 'ics', 'local',
    ]);
    expect(buttonNamed(translate('back'))).toBeUndefined();
    unmount(dialog!);

    open('google');
    expect(step()).toBe('google');
    buttonNamed(translate('back'))!.click();
    flushSync();
    expect(step()).toBe('menu');
  });

  it('signs in through the browser, shows the wait, and a cancelled sign-in shows nothing', async () => {
    const pending = deferred<unknown>();
    shell.answers.oauth_start = () => pending.promise;
    open('microsoft');
    submit();
    expect(shell.calls.at(-1)).toEqual({
      cmd: 'oauth_start',
      args: { kind: 'microsoft', texts: [translate('oauth_ok_page'), translate('oauth_err_page')], loginHint: null },
    });
    expect(q('.waiting')?.textContent).toContain(translate('c_waiting_browser'));
    buttonNamed(translate('cancel'))!.click();
    expect(shell.log.at(-1)).toBe('oauth_cancel');
    pending.reject('cancelled|');
    await vi.waitFor(() => expect(q('.waiting')).toBeNull());
    expect(errorBlock()).toBeNull();
    expect(step()).toBe('microsoft');
  });

  it('shows each coded failure in words, and asks for the administrator link', async () => {
    const cases: [string, string, string][] = [
      ['google', 'scope|', translate('e_scope')],
      ['google', 'sin barra', `${translate('e_other')} sin barra`],
      ['microsoft', 'admin|AADSTS65001: approve', translate('e_admin')],
    ];
    shell.answers.admin_consent_url = () => 'https://login.example/adminconsent';
    for (const [kind, answer, shown] of cases) {
      shell.answers.oauth_start = () => Promise.reject(answer);
      open(kind);
      type('input[inputmode="email"]', 'it@contoso.example');
      submit();
      await vi.waitFor(() => expect(errorBlock()).toBe(shown));
      unmount(dialog!);
      dialog = null;
    }
    expect(shell.calls.find((c) => c.cmd === 'admin_consent_url')?.args).toEqual({ email: 'it@contoso.example' });
    expect(shell.calls.filter((c) => c.cmd === 'oauth_start').map((c) => c.args.loginHint)).toEqual([
      'it@contoso.example', 'it@contoso.example', 'it@contoso.example',
    ]);
  });

  it('offers the administrator link for copying', async () => {
    shell.answers.oauth_start = () => Promise.reject('admin|AADSTS90094');
    shell.answers.admin_consent_url = () => 'https://login.example/organizations/adminconsent';
    const writeText = vi.fn(async () => {});
    Object.defineProperty(navigator, 'clipboard', { value: { writeText }, configurable: true });
    open('microsoft');
    submit();
    await vi.waitFor(() => expect(buttonNamed(translate('copy_admin_link'))).toBeDefined());
    expect(shell.calls.find((c) => c.cmd === 'admin_consent_url')?.args).toEqual({ email: null });
    buttonNamed(translate('copy_admin_link'))!.click();
    await vi.waitFor(() => expect(toastStore.items.map((t) => t.text)).toEqual([translate('copied')]));
    expect(writeText).toHaveBeenCalledWith('https://login.example/organizations/adminconsent');
  });

  it('sends the iCloud and CalDAV fields as typed, with each password cleaned its own way', async () => {
    shell.answers.add_caldav = () => Promise.reject('auth|credenciales rechazadas: 401');
    open('icloud');
    type('input[inputmode="email"]', 'ana@icloud.com ');
    type('input[type="password"]', 'abcd-efgh-ijkl-mno');
    expect(q<HTMLButtonElement>('.wide button')!.disabled).toBe(true);
    type('input[type="password"]', ' abcd-efgh-ijkl-mnop ');
    submit();
    await vi.waitFor(() => expect(errorBlock()).toBe(translate('e_auth_icloud')));
    expect(shell.calls.at(-1)?.args).toEqual({
      kind: 'icloud', url: '', user: 'ana@icloud.com ', password: 'abcd-efgh-ijkl-mnop', name: '',
    });

    buttonNamed(translate('back'))!.click();
    flushSync();
    (q('.row[data-kind="caldav"]') as HTMLButtonElement).click();
    flushSync();
    buttonNamed('Fastmail')!.click();
    flushSync();
    expect(q<HTMLInputElement>('input[type="url"]')!.value).toBe('https://caldav.fastmail.com/');
    type('input[type="password"]', 'my  pass ');
    submit();
    await vi.waitFor(() => expect(errorBlock()).toBe(translate('e_auth')));
    expect(shell.calls.at(-1)?.args).toEqual({
      kind: 'caldav', url: 'https://caldav.fastmail.com/', user: 'ana@icloud.com ', password: 'my pass', name: '',
    });
  });

  it('asks before a password goes unencrypted to another computer, and connects only on the person\'s word', async () => {
    shell.answers.add_caldav = () => Promise.reject('auth|credenciales rechazadas: 401');
    open('caldav');
    type('input[type="url"]', 'http://dav.example.com/');
    type('input[type="text"]', 'ana');
    type('input[type="password"]', 'secreto');
    submit();
    const warning = () => q('[data-testid="plain-http-warning"]')?.textContent?.trim() ?? null;
    expect(warning()).toBe(translate('c_caldav_plain_warn'));
    expect(shell.calls.filter((call) => call.cmd === 'add_caldav')).toEqual([]);

    // The question stands for the address it was asked about only.
    type('input[type="url"]', 'http://127.0.0.1:5232/');
    expect(warning()).toBeNull();
    type('input[type="url"]', 'http://dav.example.com/');
    expect(warning()).toBe(translate('c_caldav_plain_warn'));
    buttonNamed(translate('c_caldav_plain_confirm'))!.click();
    flushSync();
    await vi.waitFor(() => expect(errorBlock()).toBe(translate('e_auth')));
    expect(shell.calls.filter((call) => call.cmd === 'add_caldav').map((call) => call.args)).toEqual([
      { kind: 'caldav', url: 'http://dav.example.com/', user: 'ana', password: 'secreto', name: '' },
    ]);

    type('input[type="url"]', 'http://localhost:5232/');
    submit();
    await vi.waitFor(() => expect(shell.calls.filter((call) => call.cmd === 'add_caldav').length).toBe(2));
    expect(warning()).toBeNull();
  });

  it('counts only the new account\'s calendars on the done step, says a subscription is read-only, and adds another from there', async () => {
    shell.answers.add_ics = () => ({ account: account('caldav-new', 'ics', 'Casa'), report: {} });
    open('ics');
    type('input[type="url"]', 'webcal://example.org/cal.ics');
    submit();
    await vi.waitFor(() => expect(step()).toBe('done'));
    expect(q('.done .lead')?.textContent).toBe(translatePlural('c_done_readonly', 1, { name: 'Casa' }));
    expect(q('.done .lead')?.textContent).not.toMatch(/both ways/);
    expect(appStore.calendars).toHaveLength(3); // reloaded
    buttonNamed(translate('c_add_another'))!.click();
    flushSync();
    expect(step()).toBe('menu');

    // A CalDAV account whose calendar can be written syncs both ways.
    shell.answers.add_caldav = () => ({ account: account('old', 'caldav', 'Otro'), report: {} });
    (q('.row[data-kind="caldav"]') as HTMLButtonElement).click();
    flushSync();
    type('input[type="url"]', 'https://dav.example.org/');
    type('input[autocomplete="username"]', 'ana');
    type('input[type="password"]', 'secreto');
    submit();
    await vi.waitFor(() => expect(step()).toBe('done'));
    expect(q('.done .lead')?.textContent).toBe(translatePlural('c_done_text', 1, { name: 'Otro' }));
  });

  it('creates a local calendar, named "personal" when the name is empty', async () => {
    shell.answers.add_local_calendar = () => 'local:1';
    open('local');
    submit();
    await vi.waitFor(() => expect(step()).toBe('done'));
    expect(shell.calls.find((c) => c.cmd === 'add_local_calendar')?.args).toEqual({ name: translate('personal') });
    expect(q('.done .lead')?.textContent).toBe(translatePlural('c_done_text', 1, { name: translate('this_computer') }));
  });

  it('closes by every way, cancelling a sign-in that waits', async () => {
    shell.answers.oauth_start = () => new Promise(() => {});
    const ways: [string, () => void][] = [
      ['close button', () => buttonNamed(translate('close'))!.click()],
      ['Escape', () => q('input')!.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true }))],
      [
        'backdrop',
        () => {
          const scrim = q('.scrim')!;
          for (const name of ['mousedown', 'mouseup', 'click'])
            scrim.dispatchEvent(new MouseEvent(name, { bubbles: true }));
        },
      ],
    ];
    for (const [way, close] of ways) {
      open('google');
      submit();
      shell.log.length = 0;
      close();
      expect(appStore.connect, way).toBe(false);
      expect(shell.log[0], way).toBe('oauth_cancel');
      await unmount(dialog!);
      dialog = null;
    }
    // Removed while any command still runs: the cancel is sent (again), whatever the step.
    shell.answers.add_ics = () => new Promise(() => {});
    open('ics');
    type('input[type="url"]', 'https://example.org/cal.ics');
    submit();
    shell.log.length = 0;
    await unmount(dialog!);
    dialog = null;
    expect(shell.log).toEqual(['oauth_cancel']);
  });
});
