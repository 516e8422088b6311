// Dates, visible ranges and navigation, in a zone with daylight-saving changes.

import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { applyLocaleSettings } from '../i18n';
import { goToday, goToDate, setView, stepView, visibleRange } from './actions';
import { viewAreaName } from './header';
import { resetClock, setFakeNow } from './clock';
import { addDays, addMonths, dateKey, localIso, parseLocal, startOfWeek } from './dates';
import { installFakeShell, type FakeShell } from './fakeShell';
import { appStore, resetAppStore } from './store.svelte';
import type { ViewName } from './types';

// Every date here is read in a zone with daylight-saving changes.
vi.stubEnv('TZ', 'Europe/Madrid');

const day = (text: string) => parseLocal(text);
const keys = ([from, to]: [Date, Date]) => [dateKey(from), dateKey(to)];

let shell: FakeShell;
beforeEach(() => {
  resetAppStore();
  shell = installFakeShell({ instances: () => [] });
});
afterEach(() => {
  resetClock();
  delete window.__zcShell;
});

describe('date functions', () => {
  it('moves by calendar days across a daylight-saving change, keeping the time of day', () => {
    expect(localIso(addDays(day('2026-03-28T09:30'), 2))).toBe('2026-03-30T09:30:00');
    expect(localIso(addDays(day('2026-10-26T00:00'), -1))).toBe('2026-10-25T00:00:00');
  });

  it('clamps a month step to the last day of the target month', () => {
    const cases: [string, number, string][] = [
      ['2026-01-31', 1, '2026-02-28'],
      ['2024-01-31', 1, '2024-02-29'],
      ['2026-03-31', -1, '2026-02-28'],
      ['2026-12-15', 1, '2027-01-15'],
      ['2026-01-10', -13, '2024-12-10'],
    ];
    for (const [from, n, to] of cases) expect(dateKey(addMonths(day(from), n)), `${from} ${n}`).toBe(to);
  });

  it('finds the start of a week for every first day', () => {
    // 2026-03-04 is a Wednesday.
    const cases: [number, string][] = [[0, '2026-03-01'], [1, '2026-03-02'], [3, '2026-03-04'], [4, '2026-02-26'], [6, '2026-02-28']];
    for (const [first, start] of cases) expect(dateKey(startOfWeek(day('2026-03-04T15:00'), first)), `${first}`).toBe(start);
  });

  it('reads local texts by their fields and hands anything else to the web view', () => {
    expect(localIso(parseLocal('2026-03-01'))).toBe('2026-03-01T00:00:00');
    expect(localIso(parseLocal('2026-03-01T07:05:59'))).toBe('2026-03-01T07:05:00');
    // A trailing zone is not looked at: the text begins with a local date and time.
    expect(localIso(parseLocal('2026-03-01T07:05Z'))).toBe('2026-03-01T07:05:00');
    expect(parseLocal('0099-02-03').getFullYear()).toBe(99);
    expect(parseLocal('2026-03-01T09:00:00.000+00:00').getHours()).toBe(9);
    expect(parseLocal('March 1, 2026 10:00').getHours()).toBe(10);
    expect(Number.isNaN(parseLocal('no es una fecha').getTime())).toBe(true);
  });
});

describe('visibleRange', () => {
  // Thursday 2026-03-05; the month of March 2026 begins on a Sunday.
  const cursor = day('2026-03-05');
  const cases: { name: string; view: string; workWeek?: boolean; weekStart: number; range: [string, string] }[] = [
    { name: 'day', view: 'day', weekStart: 1, range: ['2026-03-05', '2026-03-06'] },
    { name: 'work week without the setting, even from Sunday', view: 'week', weekStart: 0, range: ['2026-03-02', '2026-03-07'] },
    { name: 'work week chosen', view: 'week', workWeek: true, weekStart: 6, range: ['2026-03-02', '2026-03-07'] },
    { name: 'full week from Sunday', view: 'week', workWeek: false, weekStart: 0, range: ['2026-03-01', '2026-03-08'] },
    { name: 'full week from Saturday', view: 'week', workWeek: false, weekStart: 6, range: ['2026-02-28', '2026-03-07'] },
    { name: 'month from Monday', view: 'month', weekStart: 1, range: ['2026-02-23', '2026-04-06'] },
    { name: 'month from Sunday', view: 'month', weekStart: 0, range: ['2026-03-01', '2026-04-12'] },
    { name: 'agenda', view: 'agenda', weekStart: 1, range: ['2026-03-05', '2026-04-04'] },
    { name: 'settings', view: 'settings', weekStart: 1, range: ['2026-03-05', '2026-03-06'] },
  ];
  for (const c of cases) {
    it(c.name, () => {
      appStore.weekStart = c.weekStart;
      appStore.settings = c.workWeek === undefined ? {} : { workWeek: c.workWeek };
      expect(keys(visibleRange(c.view, cursor))).toEqual(c.range);
    });
  }

  it('gives 42 local midnights for every month, across daylight-saving changes', () => {
    for (let m = 0; m < 12; m++) {
      const [from, to] = visibleRange('month', new Date(2026, m, 17));
      expect(Math.round((to.getTime() - from.getTime()) / 86_400_000)).toBe(42);
      expect([from.getHours(), to.getHours()]).toEqual([0, 0]);
      expect(from.getDay()).toBe(appStore.weekStart);
    }
  });

  it('starts the full week on the locale first day when the setting is "auto"', () => {
    const cases: [string, number, string][] = [
      ['es-MX', 0, '2026-03-01'],
      ['de', 1, '2026-03-02'],
    ];
    for (const [language, weekStart, from] of cases) {
      appStore.settings = { workWeek: false };
      appStore.weekStart = applyLocaleSettings({ language, weekStart: 'auto', uiLang: language }, []).weekStart;
      expect(appStore.weekStart, language).toBe(weekStart);
      expect(dateKey(visibleRange('week', cursor)[0]), language).toBe(from);
    }
  });
});

describe('navigation', () => {
  const cases: { view: ViewName; from: string; direction: -1 | 1; to: string }[] = [
    { view: 'day', from: '2026-03-29', direction: 1, to: '2026-03-30' },
    { view: 'week', from: '2026-03-25', direction: 1, to: '2026-04-01' },
    { view: 'week', from: '2026-03-25', direction: -1, to: '2026-03-18' },
    { view: 'month', from: '2026-01-31', direction: 1, to: '2026-02-01' },
    { view: 'month', from: '2026-03-31', direction: -1, to: '2026-02-01' },
    { view: 'agenda', from: '2026-03-05', direction: 1, to: '2026-04-04' },
    { view: 'invites', from: '2026-03-05', direction: -1, to: '2026-02-03' },
  ];
  for (const c of cases) {
    it(`steps ${c.view} ${c.direction} from ${c.from}`, () => {
      appStore.view = c.view;
      appStore.cursor = day(c.from);
      appStore.selected = { inst: {} as never, anchor: {} as DOMRect };
      stepView(c.direction);
      expect(localIso(appStore.cursor)).toBe(`${c.to}T00:00:00`);
      expect(appStore.selected).toBeNull();
      expect(shell.log).toEqual(['instances']);
    });
  }

  it('asks for the week when the view has no period of its own', () => {
    appStore.cursor = day('2026-03-05');
    setView('settings');
    expect(shell.calls[0].args).toEqual({ from: day('2026-03-02').toISOString(), to: day('2026-03-07').toISOString() });
    expect(shell.calls[0].args.from).toBe('2026-03-01T23:00:00.000Z');
  });

  it('does nothing when the view is already shown', () => {
    appStore.selected = { inst: {} as never, anchor: {} as DOMRect };
    setView('week');
    expect(shell.log).toEqual([]);
    expect(appStore.selected).not.toBeNull();
  });

  it('goes to today by the shifted clock and leaves the popover open', () => {
    setFakeNow('2030-07-04T22:30:00Z');
    appStore.selected = { inst: {} as never, anchor: {} as DOMRect };
    goToday();
    expect(localIso(appStore.cursor)).toBe('2030-07-05T00:00:00');
    expect(appStore.selected).not.toBeNull();
    expect(shell.log).toEqual(['instances']);
  });

  it('goes to a date and a view without the checks of setView', () => {
    appStore.view = 'month';
    goToDate(day('2026-05-09T18:00'), 'month');
    expect([appStore.view, localIso(appStore.cursor)]).toEqual(['month', '2026-05-09T00:00:00']);
    expect(shell.log).toEqual(['instances']);
  });
});

describe('viewAreaName', () => {
  it.each([
    ['week', 'Week'],
    ['agenda', 'Agenda'],
    ['invites', 'Invitations'],
    ['settings', 'Settings'],
  ])('names the area of %s "%s"', (view, name) => {
    applyLocaleSettings({ language: 'en', uiLang: 'en' }, []);
    expect(viewAreaName(view)).toBe(name);
  });
});
