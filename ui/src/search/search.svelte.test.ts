import { flushSync, mount, unmount } from 'svelte';
import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest';
import { deferred, installFakeShell, type FakeShell } from '../app/fakeShell';
import { appStore, initialAppStore } from '../app/store.svelte';
import type { Instance } from '../app/types';
import { allDay, calendar, stubAnimations, timed } from '../views/fixtures';
import { resultLine } from './results';
import { EventSearch } from './search.svelte';
import SearchPopup from './SearchPopup.svelte';

vi.stubEnv('TZ', 'Europe/Madrid');

beforeAll(stubAnimations);

let shell: FakeShell;

beforeEach(() => {
  vi.useFakeTimers();
  Object.assign(appStore, initialAppStore());
  appStore.calendars = [calendar('work', 'magenta', 'Work')];
  shell = installFakeShell({ search: () => [] });
  vi.spyOn(console, 'error').mockImplementation(() => {});
});

afterEach(() => {
  vi.useRealTimers();
  delete window.__zcShell;
  document.body.innerHTML = '';
});

const asked = () => shell.calls.filter((c) => c.cmd === 'search').map((c) => c.args.q);

describe('EventSearch', () => {
  it('asks nothing under two characters and once per pause in the typing', async () => {
    const search = new EventSearch();
    search.update('d');
    search.update('  d ');
    search.update('\u{1F389}');
    await vi.advanceTimersByTimeAsync(500);
    expect(asked()).toEqual([]);
    for (const query of ['de', 'den', 'dent']) {
      search.update(query);
      await vi.advanceTimersByTimeAsync(100);
    }
    expect(asked()).toEqual([]);
    await vi.advanceTimersByTimeAsync(39);
    expect(asked()).toEqual([]);
    await vi.advanceTimersByTimeAsync(1);
    expect(asked()).toEqual(['dent']);
  });

  it('never lets an older answer replace a newer one, nor an answer come back after the query was cut', async () => {
    const answers: Record<string, ReturnType<typeof deferred<Instance[]>>> = { ab: deferred(), abc: deferred() };
    shell.answers.search = (args) => answers[args.q as string]!.promise;
    const search = new EventSearch();
    search.update('ab');
    await vi.advanceTimersByTimeAsync(140);
    search.update('abc');
    await vi.advanceTimersByTimeAsync(140);
    answers.abc!.resolve([timed('Newer', new Date(2026, 2, 12, 9), new Date(2026, 2, 12, 10))]);
    await vi.advanceTimersByTimeAsync(0);
    answers.ab!.resolve([timed('Older', new Date(2026, 2, 12, 9), new Date(2026, 2, 12, 10))]);
    await vi.advanceTimersByTimeAsync(0);
    expect(search.results.map((r) => r.summary)).toEqual(['Newer']);

    const late = deferred<Instance[]>();
    shell.answers.search = () => late.promise;
    search.update('xy');
    await vi.advanceTimersByTimeAsync(140);
    search.update('x');
    late.resolve([timed('Late', new Date(2026, 2, 12, 9), new Date(2026, 2, 12, 10))]);
    await vi.advanceTimersByTimeAsync(0);
    expect(search.results).toEqual([]);
  });

  it('takes a failed search as no results', async () => {
    shell.answers.search = () => [timed('First', new Date(2026, 2, 12, 9), new Date(2026, 2, 12, 10))];
    const search = new EventSearch();
    search.update('fi');
    await vi.advanceTimersByTimeAsync(140);
    expect(search.results).toHaveLength(1);
    shell.answers.search = () => Promise.reject('base de datos bloqueada');
    search.update('fir');
    await vi.advanceTimersByTimeAsync(140);
    expect(search.results).toEqual([]);
  });
});

describe('resultLine', () => {
  it.each([
    ['a timed result with its time', timed('T', new Date(2026, 2, 12, 9, 30), new Date(2026, 2, 12, 10)), 'Thu, Mar 12, 2026 · 09:30'],
    ['an all-day result has the date only', allDay('A', '2026-03-14', '2026-03-15'), 'Sat, Mar 14, 2026'],
    ['a place comes last', timed('P', new Date(2026, 2, 12, 9, 30), new Date(2026, 2, 12, 10), { location: 'Sala 2' }), 'Thu, Mar 12, 2026 · 09:30 · Sala 2'],
  ])('%s', (_, result, line) => {
    expect(resultLine(result)).toBe(line);
  });
});

describe('SearchPopup', () => {
  function open(query: string) {
    const onpick = vi.fn();
    const props = $state({ query, onpick });
    const popup = mount(SearchPopup, { target: document.body.appendChild(document.createElement('div')), props });
    flushSync();
    return { popup, props, onpick };
  }

  const text = () => document.querySelector('.sp')?.textContent?.replace(/\s+/g, ' ').trim();

  it('hints, searches a query already in the field, shows the first eight, and picks on the press', async () => {
    const { popup, props, onpick } = open('  a ');
    expect(text()).toBe('Type at least two letters');
    props.query = 'meet';
    flushSync();
    await vi.advanceTimersByTimeAsync(140);
    flushSync();
    expect(text()).toBe('No events found');
    const many = Array.from({ length: 30 }, (_, i) => timed(i === 0 ? '' : `Meeting ${i}`, new Date(2026, 2, 12, 9), new Date(2026, 2, 12, 10), { calendarId: 'work' }));
    shell.answers.search = () => many;
    props.query = 'meeting';
    flushSync();
    await vi.advanceTimersByTimeAsync(140);
    flushSync();
    const rows = [...document.querySelectorAll<HTMLButtonElement>('.sp .row')];
    expect(rows).toHaveLength(8);
    expect(rows[0]?.querySelector('.title')?.textContent).toBe('(No title)');

    const press = new MouseEvent('mousedown', { bubbles: true, cancelable: true, button: 0 });
    rows[2]!.dispatchEvent(press);
    expect(press.defaultPrevented).toBe(true);
    expect(onpick).toHaveBeenCalledWith(many[2]);
    // The click that follows a pointer press picks nothing more; a keyboard click (detail 0) picks.
    rows[2]!.dispatchEvent(new MouseEvent('click', { bubbles: true, detail: 1 }));
    rows[3]!.click();
    expect(onpick.mock.calls.map(([r]) => r)).toEqual([many[2], many[3]]);
    await unmount(popup);
  });
});
