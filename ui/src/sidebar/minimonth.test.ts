import { describe, expect, it, vi } from 'vitest';
import { dateKey } from '../app/dates';
import { dayPickView, eventDays, followCursor, monthCells, weekdayHeads } from './minimonth';

// A zone with clock changes in March and October, so that the six weeks cross them.
vi.stubEnv('TZ', 'Europe/Madrid');

const day = (y: number, m: number, d: number) => new Date(y, m - 1, d);
const noMarks = { view: 'month', range: [day(2000, 1, 1), day(2000, 1, 2)] as const, now: day(2000, 1, 1), eventDays: new Set<string>() };

describe('month grid', () => {
  it('starts six weeks on the first weekday on or before the first of the month', () => {
    // March 2026 begins on a Sunday.
    const cases: [number, string][] = [
      [1, '2026-02-23'],
      [0, '2026-03-01'],
      [6, '2026-02-28'],
    ];
    for (const [weekStart, first] of cases) {
      const cells = monthCells(day(2026, 3, 17), weekStart, noMarks);
      expect(cells, `week start ${weekStart}`).toHaveLength(42);
      expect(cells[0]!.key).toBe(first);
      expect(weekdayHeads(day(2026, 3, 17), weekStart).map((d) => d.getDay())).toEqual(
        Array.from({ length: 7 }, (_, i) => (weekStart + i) % 7),
      );
    }
  });

  it('counts calendar days, so every cell is a local midnight one day after the last, across clock changes', () => {
    for (const month of [day(2026, 3, 1), day(2026, 10, 1), day(2026, 11, 1)]) {
      const cells = monthCells(month, 1, noMarks);
      cells.forEach((cell, i) => {
        expect(cell.date.getHours()).toBe(0);
        if (i > 0) expect(cell.key).not.toBe(cells[i - 1]!.key);
      });
      const inMonth = cells.filter((cell) => !cell.other).map((cell) => cell.day);
      expect(inMonth).toEqual(Array.from({ length: inMonth.length }, (_, i) => i + 1));
    }
  });

  it('tints the visible range only in the day and week views, and marks today and event days', () => {
    const marks = {
      range: [day(2026, 3, 16), day(2026, 3, 21)] as const,
      now: day(2026, 3, 18),
      eventDays: new Set(['2026-03-02', '2026-04-01']),
    };
    const week = monthCells(day(2026, 3, 1), 1, { ...marks, view: 'week' });
    expect(week.filter((c) => c.sel).map((c) => c.day)).toEqual([16, 17, 18, 19, 20]);
    expect(week.filter((c) => c.today).map((c) => c.key)).toEqual(['2026-03-18']);
    expect(week.filter((c) => c.dot).map((c) => c.key)).toEqual(['2026-03-02', '2026-04-01']);
    expect(week.find((c) => c.key === '2026-04-01')?.other).toBe(true);
    expect(monthCells(day(2026, 3, 1), 1, { ...marks, view: 'month' }).some((c) => c.sel)).toBe(false);
    expect(monthCells(day(2026, 3, 1), 1, { ...marks, view: 'day' }).filter((c) => c.sel)).toHaveLength(5);
  });
});

describe('month navigation', () => {
  it('marks the local start day of each occurrence, the first day of an all-day one', () => {
    const timed = new Date(2026, 2, 14, 23, 30);
    const days = eventDays([
      { start: timed.toISOString(), allDay: false, startDate: null },
      { start: '2026-03-20T00:00:00Z', allDay: true, startDate: '2026-03-19' },
      { start: 'no es una fecha', allDay: false, startDate: null },
    ]);
    expect([...days].sort()).toEqual(['2026-03-14', '2026-03-19']);
    expect(dateKey(timed)).toBe('2026-03-14');
  });

  it('follows the cursor into another month and otherwise keeps the browsed month', () => {
    const browsed = day(2026, 5, 1);
    expect(followCursor(browsed, day(2026, 5, 20))).toBe(browsed);
    expect(dateKey(followCursor(browsed, day(2026, 3, 18)))).toBe('2026-03-01');
    expect(dateKey(followCursor(browsed, day(2027, 5, 2)))).toBe('2027-05-01');
  });

  it('opens the week for a day picked from the week, invitations or settings views', () => {
    const cases: [string, string][] = [
      ['month', 'month'],
      ['agenda', 'agenda'],
      ['day', 'day'],
      ['week', 'week'],
      ['invites', 'week'],
      ['settings', 'week'],
    ];
    for (const [from, to] of cases) expect(dayPickView(from), from).toBe(to);
  });
});
