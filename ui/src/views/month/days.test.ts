import { describe, expect, it, vi } from 'vitest';
import { dayLists, fitCell, monthCapacity, monthCellHeight, type DayInstance } from './days';

// Madrid springs forward on 29 March 2026 (02:00 becomes 03:00) and falls back on 25 October 2026.
// The zone is set before the tables below build their dates.
vi.stubEnv('TZ', 'Europe/Madrid');

interface Item extends DayInstance {
  id: string;
}

/** A timed occurrence between two local wall-clock times. */
function timed(id: string, from: [number, number, number, number, number], to: [number, number, number, number, number]): Item {
  const [y, mo, d, h, mi] = from;
  const [y2, mo2, d2, h2, mi2] = to;
  return {
    id,
    allDay: false,
    start: new Date(y, mo - 1, d, h, mi).toISOString(),
    end: new Date(y2, mo2 - 1, d2, h2, mi2).toISOString(),
    startDate: null,
    endDate: null,
  };
}

/** An all-day occurrence; `endDate` is the day after the last. */
function allDay(id: string, startDate: string, endDate: string): Item {
  return { id, allDay: true, start: `${startDate}T00:00:00Z`, end: `${endDate}T00:00:00Z`, startDate, endDate };
}

/** The ids listed on each day, keyed by the day of the month. */
function listed(items: Item[], first: Date, count: number): Record<number, string[]> {
  const out: Record<number, string[]> = {};
  for (const { day, items: list } of dayLists(items, first, count)) out[day.getDate()] = list.map((i) => i.id);
  return out;
}

describe('day lists', () => {
  it.each([
    ['a three-day all-day event is on each of its days', [allDay('trip', '2026-05-10', '2026-05-13')], { 9: [], 10: ['trip'], 11: ['trip'], 12: ['trip'], 13: [] }],
    ['a timed event from 22:00 to 02:00 is on both days', [timed('late', [2026, 5, 10, 22, 0], [2026, 5, 11, 2, 0])], { 9: [], 10: ['late'], 11: ['late'], 12: [] }],
    ['an event ending at midnight is not on the next day', [timed('eve', [2026, 5, 10, 20, 0], [2026, 5, 11, 0, 0])], { 10: ['eve'], 11: [] }],
    ['a zero-length event is on its day', [timed('zero', [2026, 5, 10, 10, 0], [2026, 5, 10, 10, 0])], { 9: [], 10: ['zero'], 11: [] }],
    ['a zero-length event at midnight is on the day it starts', [timed('mid', [2026, 5, 11, 0, 0], [2026, 5, 11, 0, 0])], { 10: [], 11: ['mid'] }],
  ] as const)('%s', (_, items, expected) => {
    const got = listed([...items], new Date(2026, 4, 9), 5);
    for (const [day, ids] of Object.entries(expected)) expect(got[Number(day)], `day ${day}`).toEqual(ids);
  });

  it.each([
    ['spring', 2, 29],
    ['autumn', 9, 25],
  ])('on the %s change an event at 23:30 stays on its day and one at 00:30 on the next', (_, month, date) => {
    const items = [
      timed('night', [2026, month + 1, date, 23, 30], [2026, month + 1, date, 23, 45]),
      timed('early', [2026, month + 1, date + 1, 0, 30], [2026, month + 1, date + 1, 0, 45]),
      timed('after', [2026, month + 1, date, 3, 0], [2026, month + 1, date, 4, 0]),
    ];
    const got = listed(items, new Date(2026, month, date - 1), 3);
    expect(got[date - 1]).toEqual([]);
    expect(got[date]).toEqual(['after', 'night']);
    expect(got[date + 1]).toEqual(['early']);
  });

  it('runs whole calendar days across a change: six weeks from late March are 42 local midnights', () => {
    expect(new Date(2026, 2, 29).getTimezoneOffset()).not.toBe(new Date(2026, 2, 30).getTimezoneOffset());
    const days = dayLists([], new Date(2026, 2, 23), 42).map(({ day }) => day);
    expect(days.every((day) => day.getHours() === 0 && day.getMinutes() === 0)).toBe(true);
    expect(days[6]!.getDate()).toBe(29);
    expect(days[7]!.getDate()).toBe(30);
    expect(days[41]!.getDate()).toBe(3);
  });

  it('lists all-day first, then by start, ties in the given order', () => {
    const items = [
      timed('b', [2026, 5, 10, 9, 0], [2026, 5, 10, 10, 0]),
      timed('a', [2026, 5, 10, 8, 0], [2026, 5, 10, 9, 0]),
      timed('b2', [2026, 5, 10, 9, 0], [2026, 5, 10, 9, 30]),
      allDay('day', '2026-05-10', '2026-05-11'),
      timed('prev', [2026, 5, 9, 23, 0], [2026, 5, 10, 8, 30]),
    ];
    expect(listed(items, new Date(2026, 4, 10), 1)[10]).toEqual(['day', 'prev', 'a', 'b', 'b2']);
  });
});

describe('month cells', () => {
  it.each([
    // Cell height, capacity.
    [110, 3],
    [113, 3],
    [114, 4],
    [50, 1],
    [10, 1],
  ])('a cell of %d px holds %d rows', (height, capacity) => {
    expect(monthCapacity(height)).toBe(capacity);
  });

  it('takes the cell height from the view: six rows under the 28 px weekday row', () => {
    expect(monthCellHeight(688)).toBe(110);
    expect(monthCapacity(monthCellHeight(688))).toBe(3);
  });

  it.each([
    // Items, capacity, shown, more.
    [3, 3, 3, 0],
    [4, 3, 2, 2],
    [9, 3, 2, 7],
    [1, 1, 1, 0],
    [2, 1, 0, 2],
    [0, 3, 0, 0],
  ])('%d items in a cell for %d shows %d and "+%d more"', (count, capacity, shown, more) => {
    const items = Array.from({ length: count }, (_, i) => i);
    const fit = fitCell(items, capacity);
    expect(fit.shown).toEqual(items.slice(0, shown));
    expect(fit.more).toBe(more);
  });
});
