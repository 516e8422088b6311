import { flushSync, mount, tick, unmount } from 'svelte';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { goToday } from '../app/actions';
import { initialAppStore, appStore } from '../app/store.svelte';
import type { Account, Calendar } from '../app/types';
import { installFakeShell, type FakeShell } from '../app/fakeShell';
import { toggleCalendar } from './actions';
import MiniMonth from './MiniMonth.svelte';
import Sidebar from './Sidebar.svelte';

let shell: FakeShell;

beforeEach(() => {
  Object.assign(appStore, initialAppStore());
  shell = installFakeShell({ instances: () => [], calendar_update: () => null });
});

afterEach(() => {
  delete window.__zcShell;
  document.body.innerHTML = '';
});

const target = () => document.body.appendChild(document.createElement('div'));
const click = (element: Element | null | undefined) => {
  if (!element) throw new Error('nothing to press');
  (element as HTMLElement).click();
  flushSync();
};

describe('MiniMonth', () => {
  it('browses months with the arrows without moving the view, and comes back to the cursor on Today', async () => {
    appStore.now = new Date(2026, 2, 18, 10, 0);
    appStore.cursor = new Date(2026, 2, 18);
    const month = mount(MiniMonth, { target: target() });
    flushSync();
    const title = () => document.querySelector('.title')?.textContent;
    expect(title()).toBe('March 2026');
    click(document.querySelector('[aria-label="Next month"]'));
    click(document.querySelector('[aria-label="Next month"]'));
    expect(title()).toBe('May 2026');
    expect(appStore.cursor.getMonth()).toBe(2);
    expect(shell.log).toEqual([]);

    vi.useFakeTimers({ toFake: ['Date'] });
    vi.setSystemTime(new Date(2026, 2, 18, 10, 0));
    goToday();
    vi.useRealTimers();
    flushSync();
    expect(title()).toBe('March 2026');
    await unmount(month);
  });

  it('opens the week of a day pressed while the invitations are shown, and tints the visible week', async () => {
    appStore.now = new Date(2026, 2, 18, 10, 0);
    appStore.cursor = new Date(2026, 2, 18);
    appStore.view = 'invites';
    const month = mount(MiniMonth, { target: target() });
    flushSync();
    expect(document.querySelectorAll('button.d.sel')).toHaveLength(0);
    const day25 = [...document.querySelectorAll('button.d')].find((b) => b.textContent?.trim() === '25' && !b.classList.contains('other'));
    click(day25);
    expect(appStore.view).toBe('week');
    expect(appStore.cursor.getDate()).toBe(25);
    expect([...document.querySelectorAll('button.d.sel')].map((b) => b.textContent?.trim())).toEqual(['23', '24', '25', '26', '27']);
    expect(document.querySelector('button.d.today')?.textContent?.trim()).toBe('18');
    await tick();
    expect(shell.log).toContain('instances');
    await unmount(month);
  });
});

describe('calendar list', () => {
  const local: Account = { id: 'local', kind: 'local', name: '', email: '', config: null, lastSync: null, lastError: null, position: 0 };
  const personal: Calendar = {
    id: 'local:personal',
    accountId: 'local',
    remoteId: 'local:personal',
    name: '',
    color: null,
    ink: 'verde',
    readonly: false,
    enabled: true,
    isDefault: true,
    position: 0,
    pending: 0,
  };

  it('hides a calendar at once, tells the native half, then reloads the occurrences', async () => {
    appStore.accounts = [local];
    appStore.calendars = [{ ...personal }];
    const side = mount(Sidebar, { target: target(), props: { lastSync: 0 } });
    flushSync();
    const row = document.querySelector('button.row');
    expect(row?.textContent).toContain('Personal');
    expect(row?.getAttribute('title')).toBe('Hide this calendar');
    expect(document.querySelector('.st')?.textContent).toContain('Everything on this computer');
    click(row);
    expect(row?.classList.contains('off')).toBe(true);
    expect(row?.getAttribute('aria-pressed')).toBe('false');
    expect(row?.getAttribute('title')).toBe('Show this calendar');
    await vi.waitFor(() => expect(shell.log).toEqual(['calendar_update', 'instances']));
    expect(shell.calls[0]).toEqual({ cmd: 'calendar_update', args: { id: 'local:personal', patch: { enabled: false } } });
    await unmount(side);
  });

  it('logs a refused change and does not reload', async () => {
    appStore.calendars = [{ ...personal }];
    shell.answers.calendar_update = () => {
      throw 'sin permiso';
    };
    const error = vi.spyOn(console, 'error').mockImplementation(() => {});
    await toggleCalendar('local:personal');
    expect(appStore.calendars[0]!.enabled).toBe(false);
    expect(error).toHaveBeenCalledWith('calendar_update:', 'sin permiso');
    expect(shell.log).toEqual(['calendar_update']);
    error.mockRestore();
  });
});
