import { describe, expect, it } from 'vitest';
import { ordinalLabel, repeatPresets, weekdayName, weekdayOrdinal } from './presets';

const rules = (date: Date) => Object.fromEntries(repeatPresets(date).map((p) => [p.id, p.rule]));
const labels = (date: Date) => repeatPresets(date).map((p) => p.label);

describe('repeatPresets', () => {
  it('gives the seven presets for Tuesday 31 March 2026, labels in English', () => {
    const date = new Date(2026, 2, 31);
    expect(rules(date)).toEqual({
      none: null,
      daily: 'FREQ=DAILY',
      weekdays: 'FREQ=WEEKLY;BYDAY=MO,TU,WE,TH,FR',
      weekly: 'FREQ=WEEKLY;BYDAY=TU',
      monthly_day: 'FREQ=MONTHLY;BYMONTHDAY=31',
      monthly_nth: 'FREQ=MONTHLY;BYDAY=-1TU',
      yearly: 'FREQ=YEARLY',
    });
    expect(labels(date)).toEqual([
      'Does not repeat',
      'Every day',
      'Every weekday (Mon–Fri)',
      'Weekly on Tuesday',
      'Monthly on day 31',
      'Monthly on the last Tuesday',
      'Yearly on March 31',
    ]);
  });

  it.each([
    [new Date(2026, 0, 22), 'FREQ=MONTHLY;BYDAY=4TH'],
    [new Date(2027, 1, 22), 'FREQ=MONTHLY;BYDAY=-1MO'],
    [new Date(2026, 1, 1), 'FREQ=MONTHLY;BYDAY=1SU'],
    [new Date(2026, 10, 9), 'FREQ=MONTHLY;BYDAY=2MO'],
  ])('monthly on the nth weekday for %s', (date, rule) => {
    expect(rules(date).monthly_nth).toBe(rule);
  });
});

describe('weekdayOrdinal', () => {
  it.each([
    [new Date(2026, 2, 1), 1],
    [new Date(2026, 2, 15), 3],
    [new Date(2026, 2, 22), 4],
    [new Date(2026, 2, 25), -1], // the 29th is a Sunday too, but the 25th is the last Wednesday
    [new Date(2026, 2, 29), -1], // the fifth Sunday is the last, never 5
    [new Date(2026, 1, 22), -1],
  ])('%s is %s', (date, n) => {
    expect(weekdayOrdinal(date)).toBe(n);
  });
});

describe('weekday and ordinal words', () => {
  it.each([
    ['MO', 'Monday'],
    ['SU', 'Sunday'],
    ['2TU', 'Tuesday'],
    ['-1FR', 'Friday'],
    ['XX', 'XX'],
  ])('weekdayName(%s) is %s', (code, name) => {
    expect(weekdayName(code)).toBe(name);
  });

  it.each([
    [1, 'first'],
    [4, 'fourth'],
    [-1, 'last'],
    [5, '5'],
    [-2, '-2'],
  ])('ordinalLabel(%s) is %s', (n, word) => {
    expect(ordinalLabel(n)).toBe(word);
  });
});
