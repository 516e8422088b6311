import { describe, expect, it } from 'vitest';
import { monthGrid, parseTimeText, QUARTER_HOURS } from './pickers';

describe('parseTimeText', () => {
  it.each([
    ['9', '09:00'],
    ['930', '09:30'],
    ['1405', '14:05'],
    ['14.30', '14:30'],
    ['14,30', '14:30'],
    ['14h30', '14:30'],
    [' 14:30 ', '14:30'],
    ['7:5', '07:05'],
    ['23:59:40', '23:59'],
    ['2pm', '14:00'],
    ['2 PM', '14:00'],
    ['12am', '00:00'],
    ['12pm', '12:00'],
    ['12:30 a.m', '00:30'],
    ['9.05 am', '09:05'],
    ['11pm', '23:00'],
    ['午後3時', '15:00'],
    ['오후 3:15', '15:15'],
    ['下午 4点', '16:00'],
    ['午前12時', '00:00'],
    ['0', '00:00'],
  ])('reads %j as %s', (typed, value) => {
    expect(parseTimeText(typed)).toBe(value);
  });

  it.each([
    '24:00',
    '14h',
    '2 p.m.',
    '2p.m',
    '9 a.m.',
    'abc',
    '',
    '12345',
    '9:60',
    '13pm:',
    '25',
    ':30',
  ])('refuses %j', (typed) => {
    expect(parseTimeText(typed)).toBeNull();
  });
});

describe('QUARTER_HOURS', () => {
  it('lists the 96 quarter hours of a day in order', () => {
    expect(QUARTER_HOURS).toHaveLength(96);
    expect(QUARTER_HOURS.slice(0, 3)).toEqual(['00:00', '00:15', '00:30']);
    expect(QUARTER_HOURS.at(-1)).toBe('23:45');
  });
});

describe('monthGrid', () => {
  it('covers six weeks from the week start on or before the first, marking the value, today and other months', () => {
    const days = monthGrid(new Date(2026, 2, 15), 1, '2026-03-10', new Date(2026, 2, 18, 9, 30));
    expect(days).toHaveLength(42);
    expect(days[0].key).toBe('2026-02-23');
    expect(days[41].key).toBe('2026-04-05');
    expect(days.filter((d) => d.sel).map((d) => d.key)).toEqual(['2026-03-10']);
    expect(days.filter((d) => d.today).map((d) => d.key)).toEqual(['2026-03-18']);
    expect(days.filter((d) => !d.other)).toHaveLength(31);
  });

  it('starts on Sunday when the week does, and marks nothing for an empty value', () => {
    const days = monthGrid(new Date(2026, 1, 1), 0, '', new Date(2030, 0, 1));
    expect(days[0].key).toBe('2026-02-01');
    expect(days.some((d) => d.sel || d.today)).toBe(false);
  });
});
