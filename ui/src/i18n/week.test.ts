import { afterEach, describe, expect, it, vi } from 'vitest';
import { isoWeek, localeWeekStart, regionWeekStart } from './week';

describe('isoWeek', () => {
  it.each([
    [2026, 1, 1, 1], // a Thursday: week 1 of 2026
    [2027, 1, 1, 53], // a Friday: still the last week of 2026
    [2021, 1, 3, 53], // a Sunday: the last week of 2020
    [2021, 1, 4, 1],
    [2024, 12, 30, 1], // a Monday: week 1 of 2025
    [2024, 12, 29, 52],
    [2020, 12, 31, 53],
    [2026, 6, 15, 25],
    [2026, 12, 28, 53],
  ])('%i-%i-%i is in week %i', (year, month, day, week) => {
    expect(isoWeek(new Date(year, month - 1, day))).toBe(week);
    // The time of day does not matter, however late.
    expect(isoWeek(new Date(year, month - 1, day, 23, 59, 59))).toBe(week);
  });
});

describe('localeWeekStart', () => {
  afterEach(() => {
    vi.restoreAllMocks();
  });

  it('follows the week data of the locale', () => {
    expect(localeWeekStart('en-US')).toBe(0);
    expect(localeWeekStart('de')).toBe(1);
    expect(localeWeekStart('es-ES')).toBe(1);
    expect(localeWeekStart('pt-BR')).toBe(0);
    expect(localeWeekStart('ar-EG')).toBe(6);
  });

  it.each([
    ['es-MX', 0],
    ['pt-BR', 0],
    ['ja', 0],
    ['hi', 0],
    ['zh-TW', 0],
    ['en-us', 0],
    ['pt-PT', 1],
    ['es-ES', 1],
    ['de', 1],
    ['en', 1],
    ['fr-CA', 0],
    ['sv', 1],
  ])('without week data, %s starts on %i', (locale, day) => {
    expect(regionWeekStart(locale)).toBe(day);
  });

  it('falls back to the region list when the locale cannot be read', () => {
    expect(localeWeekStart('es-MX-!!')).toBe(0);
    expect(localeWeekStart('not a locale')).toBe(1);
  });

  it('falls back to the region list when the engine has no week data', () => {
    const Original = Intl.Locale;
    vi.spyOn(Intl, 'Locale').mockImplementation(function (this: unknown, tag: string) {
      const bare = new Original(tag);
      return { baseName: bare.baseName } as Intl.Locale;
    } as unknown as () => Intl.Locale);
    expect(localeWeekStart('de')).toBe(1);
    expect(localeWeekStart('ja')).toBe(0);
    expect(localeWeekStart('pt-BR')).toBe(0);
  });
});
