import { flushSync, mount, unmount } from 'svelte';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { installFakeShell } from '../../app/fakeShell';
import { appStore, initialAppStore } from '../../app/store.svelte';
import { allDay, calendar, timed } from '../fixtures';
import MonthView from './MonthView.svelte';

vi.stubEnv('TZ', 'Europe/Madrid');

/** A size observer that reports the height the test sets. */
let observed: ((height: number) => void)[] = [];
class FakeResizeObserver {
  constructor(private readonly callback: ResizeObserverCallback) {}
  observe() {
    observed.push((height) =>
      this.callback([{ contentRect: { height } } as ResizeObserverEntry], this as unknown as ResizeObserver),
    );
  }
  disconnect() {}
  unobserve() {}
}

beforeEach(() => {
  Object.assign(appStore, initialAppStore());
  appStore.cursor = new Date(2026, 4, 14);
  appStore.now = new Date(2026, 4, 14, 12, 0);
  appStore.weekStart = 1;
  appStore.ready = true;
  appStore.view = 'month';
  appStore.calendars = [calendar('work', 'verde', 'Work')];
  observed = [];
  vi.stubGlobal('ResizeObserver', FakeResizeObserver);
  installFakeShell({ instances: () => [], accounts: () => new Promise(() => {}) });
});

afterEach(() => {
  vi.unstubAllGlobals();
  delete window.__zcShell;
  document.body.innerHTML = '';
});

function render() {
  const view = mount(MonthView, { target: document.body.appendChild(document.createElement('div')) });
  flushSync();
  return view;
}

/** The cell of a day of May 2026 (the grid starts on Monday 27 April). */
const cell = (day: number) => document.querySelectorAll<HTMLElement>('.cell')[day + 3]!;
const items = (day: number) => [...cell(day).querySelectorAll('.it')].map((it) => it.textContent?.replace(/\s+/g, ' ').trim());
const more = (day: number) => cell(day).querySelector<HTMLButtonElement>('.more');
const at = (d: number, h: number, m = 0) => new Date(2026, 4, d, h, m);

describe('MonthView', () => {
  it('lays out six weeks from the first weekday with heads, faint other-month days and today', async () => {
    const view = render();
    expect(document.querySelectorAll('.cell')).toHaveLength(42);
    expect([...document.querySelectorAll('.wd')].map((wd) => wd.textContent)).toEqual(['Mon', 'Tue', 'Wed', 'Thu', 'Fri', 'Sat', 'Sun']);
    const nums = [...document.querySelectorAll('.num')];
    const shown = (num: Element | undefined) => num?.querySelector('[aria-hidden]')?.textContent;
    expect(shown(nums[0])).toBe('27');
    expect(shown(nums[4])).toBe('May 1');
    expect(nums[4]?.querySelector('.sr')?.textContent).toBe('Friday, May 1, 2026');
    expect(document.querySelectorAll('.cell.other')).toHaveLength(4 + 7);
    expect(cell(14).querySelector('.num.today')).not.toBeNull();
    await unmount(view);
  });

  it('fits three rows in a 110 px cell, and one in a tiny one', async () => {
    appStore.instances = [1, 2, 3, 4].map((n) => timed(`Four ${n}`, at(11, 8 + n), at(11, 9 + n)));
    appStore.instances.push(...[1, 2, 3].map((n) => timed(`Three ${n}`, at(12, 8 + n), at(12, 9 + n))));
    appStore.instances.push(timed('Alone', at(13, 8), at(13, 9)), timed('Pair', at(13, 10), at(13, 11)));
    const view = render();
    expect(items(11)).toEqual(['09:00 Four 1', '10:00 Four 2']);
    expect(more(11)?.textContent?.trim()).toBe('+2 more');
    expect(items(12)).toHaveLength(3);
    expect(more(12)).toBeNull();

    observed.forEach((report) => report(28 + 6 * 40));
    flushSync();
    expect(items(13)).toEqual([]);
    expect(more(13)?.textContent?.trim()).toBe('+2 more');
    expect(items(12)).toEqual([]);
    await unmount(view);
  });

  it('lists a three-day all-day event in each cell, and a timed one by its start, then as continuing to its end', async () => {
    appStore.instances = [
      timed('Night', at(20, 22), at(21, 2)),
      allDay('Trip', '2026-05-19', '2026-05-22', { myPartstat: 'needs-action' }),
      timed('', at(21, 10), at(21, 10), { status: 'CANCELLED' }),
      timed('Shift', at(26, 5), at(28, 17)),
    ];
    const view = render();
    expect(items(19)).toEqual(['Trip']);
    expect(items(20)).toEqual(['Trip', '22:00 Night']);
    expect(items(21)).toEqual(['Trip', '– 02:00 Night', '10:00 (No title)']);
    expect(items(22)).toEqual([]);
    expect([26, 27, 28, 29].map(items)).toEqual([['05:00 Shift'], ['Shift'], ['– 17:00 Shift'], []]);
    const trip = cell(19).querySelector('.it')!;
    expect(trip.classList.contains('ad')).toBe(true);
    expect(trip.classList.contains('tent')).toBe(true);
    expect(cell(21).querySelectorAll('.it')[2]?.classList.contains('gone')).toBe(true);
    expect((trip as HTMLElement).style.getPropertyValue('--ink')).toBe('var(--ink-verde)');
    await unmount(view);
  });

  it('opens the card from an item, the day from its number or "+n more", and a new event at 09:00', async () => {
    appStore.instances = [1, 2, 3, 4].map((n) => timed(`E${n}`, at(11, 8 + n), at(11, 9 + n)));
    const view = render();
    (cell(11).querySelector('.it') as HTMLElement).click();
    expect(appStore.selected?.inst.summary).toBe('E1');
    expect(appStore.selected?.anchor).toBeDefined();

    cell(11).click();
    expect(appStore.selected).toBeNull();

    more(11)!.click();
    expect(appStore.view).toBe('day');
    expect(appStore.cursor).toEqual(new Date(2026, 4, 11));

    appStore.view = 'month';
    (cell(3).querySelector('.num') as HTMLElement).click();
    expect(appStore.cursor).toEqual(new Date(2026, 4, 3));
    expect(appStore.view).toBe('day');

    appStore.view = 'month';
    appStore.cursor = new Date(2026, 4, 14);
    flushSync();
    cell(20).dispatchEvent(new MouseEvent('dblclick', { bubbles: true }));
    expect(appStore.editor?.mode).toBe('new');
    expect(appStore.editor?.draft.start).toBe('2026-05-20T09:00:00');
    expect(appStore.editor?.draft.end).toBe('2026-05-20T10:00:00');

    appStore.editor = null;
    cell(11).querySelector('.it')!.dispatchEvent(new MouseEvent('dblclick', { bubbles: true }));
    expect(appStore.editor).toBeNull();
    await unmount(view);
  });
});
