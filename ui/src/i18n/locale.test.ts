import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import {
  applyLocaleSettings,
  formatAgo,
  formatDate,
  formatDayRange,
  formatLongDate,
  formatMonthYear,
  formatterCache,
  formatTime,
  formatWeekdayShort,
  localeState,
  openHelp,
  setLocale,
  translate,
  translatePlural,
} from './locale.svelte';
import { HELP_SITE_ROOT } from './languages';

beforeEach(() => {
  setLocale('en', '24');
});

describe('translate', () => {
  it.each([
    ['week_n', {}, 'week {n}'],
    ['week_n', { n: 7 }, 'week 7'],
    ['no_such_key', {}, 'no_such_key'],
    ['clash', { what: 'Lunch', when: '13:00' }, 'Overlaps with Lunch (13:00). You can accept and move the other one afterwards.'],
    // Values go in literally: no replacement patterns, no escaping, and a value that looks like a
    // placeholder is not filled again.
    ['status_problem', { name: '$& <b>{ago}</b>' }, 'Problem with $& <b>{ago}</b>'],
    ['via_account', { account: 'Work' }, 'In Work · {calendar}'],
    ['upd_downloading', { done: '1 MB', total: null }, 'Downloading… 1 MB of null'],
  ])('%s with %j', (key, params, text) => {
    expect(translate(key, params)).toBe(text);
  });
});

describe('translatePlural in English', () => {
  it.each([
    ['n_more', 0, {}, '+0 more'],
    ['n_more', 1, {}, '+1 more'],
    ['toast_imported', 1, {}, '1 event added'],
    ['toast_imported', 2, {}, '2 events added'],
    ['rep_every_week', 1.5, {}, 'Every 1.5 weeks'],
    ['c_done_text', 3, { name: 'Work' }, 'Work: 3 calendars ready. They sync both ways from this computer.'],
    ['n_invited', 1, { n: 'one' }, 'one guest'],
  ])('%s for %d', (family, count, params, text) => {
    expect(translatePlural(family, count, params)).toBe(text);
  });
});

describe('setLocale', () => {
  it.each([
    ['es', '12', 'es-ES', true],
    ['en', '24', 'en', false],
    ['de', 'auto', 'de', undefined],
    ['zh-TW', 'whatever', 'zh-TW', undefined],
  ])('%s with time format %s', (lang, timeFormat, locale, hour12) => {
    setLocale(lang, timeFormat);
    expect(localeState).toEqual({ lang, locale, hour12 });
    expect(document.documentElement.lang).toBe(lang);
  });
});

describe('applyLocaleSettings', () => {
  it('follows a Spanish system and asks to write uiLang back once', () => {
    const first = applyLocaleSettings({ language: 'system', uiLang: 'en' }, ['es-ES']);
    expect(localeState.lang).toBe('es');
    expect(first.uiLangPatch).toBe('es');
    const again = applyLocaleSettings({ language: 'system', uiLang: 'es' }, ['es-ES']);
    expect(again.uiLangPatch).toBeNull();
  });

  it.each([
    [{ language: 'de' }, 1],
    [{ language: 'en', weekStart: 'auto' }, 0],
    [{ language: 'de', weekStart: '0' }, 0],
    [{ language: 'de', weekStart: '6' }, 6],
    [{ language: 'en', weekStart: 1 }, 1],
    [{ language: 'de', weekStart: '9' }, 1],
    [{ language: 'en', weekStart: 'monday' }, 0],
  ])('%j starts the week on %i', (settings, weekStart) => {
    expect(applyLocaleSettings(settings, []).weekStart).toBe(weekStart);
  });

  it('takes a missing language as the system and a missing time format as the locale clock', () => {
    applyLocaleSettings({}, ['it-IT']);
    expect(localeState).toEqual({ lang: 'it', locale: 'it', hour12: undefined });
  });
});

describe('date formatters', () => {
  const afternoon = new Date(2026, 0, 5, 13, 0);

  it.each([
    ['es', '12', /^01:00\s?p/],
    ['en', '24', /^13:00$/],
    ['en', 'auto', /^01:00\s?PM$/],
    ['de', 'auto', /^13:00$/],
    ['de', '12', /^01:00\s?PM$/],
  ])('%s with time format %s', (lang, timeFormat, shown) => {
    setLocale(lang, timeFormat);
    expect(formatTime(afternoon)).toMatch(shown);
  });

  it('shows midnight as 00 on a 24-hour clock', () => {
    setLocale('en', '24');
    expect(formatTime(new Date(2026, 0, 5, 0, 5))).toBe('00:05');
  });

  it('reuses one formatter per locale, fields and clock', () => {
    setLocale('sv', '24');
    formatTime(afternoon);
    const size = formatterCache.size;
    formatTime(new Date(2026, 3, 1, 9, 30));
    expect(formatterCache.size).toBe(size);
    setLocale('sv', '12');
    formatTime(afternoon);
    expect(formatterCache.size).toBe(size + 1);
  });

  it('names days and months in the current language', () => {
    setLocale('de', 'auto');
    expect(formatMonthYear(afternoon)).toBe('Januar 2026');
    expect(formatLongDate(afternoon)).toBe('Montag, 5. Januar');
    setLocale('en', 'auto');
    expect(formatDate(afternoon, { day: 'numeric', month: 'short' })).toBe('Jan 5');
  });

  it('drops the abbreviation mark of short weekdays', () => {
    setLocale('fr', 'auto');
    expect(formatDate(afternoon, { weekday: 'short' })).toBe('lun.');
    expect(formatWeekdayShort(afternoon)).toBe('lun');
  });

  it('writes a week as a range of days', () => {
    setLocale('en', 'auto');
    // ICU puts thin spaces around the dash.
    expect(formatDayRange(new Date(2026, 0, 12), new Date(2026, 0, 18))).toMatch(/^January 12\s–\s18$/);
    expect(formatDayRange(new Date(2026, 0, 26), new Date(2026, 1, 1))).toMatch(/^January 26\s–\sFebruary 1$/);
  });

  it('joins the two days itself where the engine has no range format', () => {
    setLocale('de', 'auto');
    const range = Intl.DateTimeFormat.prototype.formatRange;
    Object.defineProperty(Intl.DateTimeFormat.prototype, 'formatRange', { value: undefined, configurable: true });
    try {
      expect(formatDayRange(new Date(2026, 0, 12), new Date(2026, 0, 18))).toBe('12. Januar – 18. Januar');
    } finally {
      Object.defineProperty(Intl.DateTimeFormat.prototype, 'formatRange', { value: range, configurable: true });
    }
  });
});

describe('formatAgo', () => {
  const now = Date.UTC(2026, 2, 10, 12, 0, 0);

  beforeEach(() => {
    vi.useFakeTimers();
    vi.setSystemTime(now);
  });
  afterEach(() => {
    vi.useRealTimers();
  });

  it.each([
    [44, 'now'],
    [44.6, '1 min. ago'],
    [45, '1 min. ago'],
    [90, '2 min. ago'],
    [3_599, '60 min. ago'],
    [3_600, '1 hr. ago'],
    [5_399, '1 hr. ago'],
    [5_400, '2 hr. ago'],
    [86_399, '24 hr. ago'],
    [86_400, 'yesterday'],
    [129_600, '2 days ago'],
    [-600, 'now'],
  ])('%d seconds ago reads "%s"', (elapsed, text) => {
    setLocale('en', 'auto');
    expect(formatAgo(now / 1000 - elapsed)).toBe(text);
  });

  it('uses the words of the current language', () => {
    setLocale('de', 'auto');
    expect(formatAgo(now / 1000 - 86_400)).toBe('gestern');
    expect(formatAgo(now / 1000)).toBe('jetzt');
  });
});

describe('openHelp', () => {
  afterEach(() => {
    delete window.__zcShell;
    vi.restoreAllMocks();
  });

  it('opens the guide in the current language and only logs a refusal', async () => {
    const invoke = vi.fn(async () => Promise.reject('url no permitida'));
    window.__zcShell = { invoke, listen: () => () => {}, window: {} as never };
    const error = vi.spyOn(console, 'error').mockImplementation(() => {});
    setLocale('es-MX', 'auto');
    openHelp('privacy');
    expect(invoke).toHaveBeenCalledWith('open_url', { url: `${HELP_SITE_ROOT}es-mx/calendar/guia/privacidad/` });
    await vi.waitFor(() => expect(error).toHaveBeenCalled());
  });
});
