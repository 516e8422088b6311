// The current locale and everything that reads it: message lookup, plurals, date formatters and help
// links. `localeState` is reactive state, so a component that shows `translate(...)` or a formatted
// date re-renders as soon as the language or the clock format changes.

import { invoke } from '../lib/bridge';
import { englishTable, messageTables, type MessageTable } from './tables';
import { helpUrl, localeOf, resolveLanguage, type HelpTopic } from './languages';
import { localeWeekStart } from './week';

export interface LocaleState {
  /** One of the interface language ids. */
  lang: string;
  /** The locale handed to Intl (dates, plurals, relative times). */
  locale: string;
  /** true for a 12-hour clock, false for 24 hours, undefined for the locale's own. */
  hour12: boolean | undefined;
}

/** English with a 24-hour clock until the settings are first applied. */
export const localeState: LocaleState = $state({ lang: 'en', locale: 'en', hour12: false });

/** Sets the current language and clock ("12", "24", anything else: the locale's own) and the
 *  document's language attribute. */
export function setLocale(lang: string, timeFormat: string): void {
  localeState.lang = lang;
  localeState.locale = localeOf(lang);
  localeState.hour12 = timeFormat === '12' ? true : timeFormat === '24' ? false : undefined;
  if (typeof document !== 'undefined') document.documentElement.lang = lang;
}

/** The settings that decide the locale; every key may be missing. */
export interface LocaleSettings {
  language?: string | null;
  timeFormat?: string | null;
  weekStart?: string | number | null;
  uiLang?: string | null;
}

/** What applying the settings leaves for the store to do. */
export interface AppliedLocale {
  /** The first weekday, 0 (Sunday) to 6 (Saturday). */
  weekStart: number;
  /** The language to write back as the `uiLang` setting, or null when it already holds it. */
  uiLangPatch: string | null;
}

/** Resolves and sets the language and clock from the settings and the system's languages. */
export function applyLocaleSettings(settings: LocaleSettings, systemLangs: readonly string[]): AppliedLocale {
  const lang = resolveLanguage(settings.language ?? 'system', systemLangs);
  setLocale(lang, settings.timeFormat ?? 'auto');
  const chosen = settings.weekStart;
  const day = chosen === undefined || chosen === null || chosen === 'auto' ? NaN : Number(chosen);
  // A setting that is not a weekday (hand-edited, or written by a newer version) leaves the locale's.
  const weekStart = Number.isInteger(day) && day >= 0 && day <= 6 ? day : localeWeekStart(localeState.locale);
  return { weekStart, uiLangPatch: settings.uiLang === lang ? null : lang };
}

function currentTable(): MessageTable {
  return messageTables[localeState.lang] ?? englishTable;
}

/** Placeholder values: any value, shown in its plain text form. */
export type MessageParams = Readonly<Record<string, unknown>>;

/**
 * The text of a message key in the current language with its `{name}` placeholders filled. A key the
 * current table lacks shows the English text, a key no table has shows the key itself. Replacement is
 * literal; a placeholder without a parameter stays as written.
 */
export function translate(key: string, params: MessageParams = {}): string {
  let text = currentTable()[key] ?? englishTable[key] ?? key;
  for (const [name, value] of Object.entries(params)) {
    text = text.split(`{${name}}`).join(String(value));
  }
  return text;
}

/**
 * The plural text of a family for a count: `<family>_<category>` by the locale's CLDR rules when the
 * current table has it, else `<family>_other`. `{n}` shows the count unless params give their own.
 */
export function translatePlural(family: string, count: number, params: MessageParams = {}): string {
  const category = new Intl.PluralRules(localeState.locale).select(count);
  const key = `${family}_${category}` in currentTable() ? `${family}_${category}` : `${family}_other`;
  return translate(key, { n: count, ...params });
}

/** Date formatters by locale, options and clock, kept for the life of the page. */
export const formatterCache = new Map<string, Intl.DateTimeFormat>();

/** A date in the current locale showing the fields the options name. */
export function formatDate(date: Date, options: Intl.DateTimeFormatOptions): string {
  const { locale, hour12 } = localeState;
  const key = `${locale}|${JSON.stringify(options)}|${String(hour12)}`;
  let formatter = formatterCache.get(key);
  if (!formatter) {
    let made = options;
    // hourCycle rather than hour12: false, which some engines turn into a clock that shows 24:00.
    if (options.hour !== undefined && hour12 !== undefined) {
      made = hour12 ? { ...options, hour12: true } : { ...options, hourCycle: 'h23' };
    }
    formatter = new Intl.DateTimeFormat(locale, made);
    formatterCache.set(key, formatter);
  }
  return formatter.format(date);
}

const timeFields: Intl.DateTimeFormatOptions = { hour: '2-digit', minute: '2-digit' };
const dayMonthFields: Intl.DateTimeFormatOptions = { day: 'numeric', month: 'long' };

/** An event time. */
export const formatTime = (date: Date): string => formatDate(date, timeFields);
/** An hour label of the day and week grid. */
export const formatHourLabel = (date: Date): string => formatDate(date, timeFields);
/** A short weekday for column heads, without the abbreviation's full stop. */
export const formatWeekdayShort = (date: Date): string => formatDate(date, { weekday: 'short' }).replace('.', '');
/** A weekday initial. */
export const formatWeekdayNarrow = (date: Date): string => formatDate(date, { weekday: 'narrow' });
/** A month and its year. */
export const formatMonthYear = (date: Date): string => formatDate(date, { month: 'long', year: 'numeric' });
/** A day and its month. */
export const formatDayMonth = (date: Date): string => formatDate(date, dayMonthFields);
/** A weekday, day and month. */
export const formatLongDate = (date: Date): string =>
  formatDate(date, { weekday: 'long', day: 'numeric', month: 'long' });

/** Two days as the locale writes a range ("12 – 18 January"). */
export function formatDayRange(first: Date, last: Date): string {
  const formatter = new Intl.DateTimeFormat(localeState.locale, dayMonthFields);
  if (typeof formatter.formatRange === 'function') return formatter.formatRange(first, last);
  return `${formatDayMonth(first)} – ${formatDayMonth(last)}`;
}

/**
 * How long ago an instant (Unix seconds) was, by the system clock, in the locale's short words: now
 * under 45 seconds (and for the future), then minutes, hours under a day, then days.
 */
export function formatAgo(unixSeconds: number): string {
  const elapsed = Math.round(Date.now() / 1000 - unixSeconds);
  const words = new Intl.RelativeTimeFormat(localeState.locale, { style: 'short', numeric: 'auto' });
  if (elapsed < 45) return words.format(0, 'second');
  if (elapsed < 3_600) return words.format(-Math.round(elapsed / 60), 'minute');
  if (elapsed < 86_400) return words.format(-Math.round(elapsed / 3_600), 'hour');
  return words.format(-Math.round(elapsed / 86_400), 'day');
}

/** Opens a topic of the user guide in the current language; a failure is only logged. */
export function openHelp(topic: HelpTopic = 'index'): void {
  invoke<null>('open_url', { url: helpUrl(localeState.lang, topic) }).catch((error: unknown) => {
    console.error('open_url (help):', error);
  });
}
