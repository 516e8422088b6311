// Weeks: the first day of the week a locale uses, and ISO 8601 week numbers. Weekdays are numbered
// 0 (Sunday) to 6 (Saturday) everywhere in the interface.

const sundayRegions = new Set([
  'US', 'CA', 'MX', 'BR', 'JP', 'KR', 'TW', 'HK', 'IN', 'IL', 'PH', 'ZA', 'AU', 'CO', 'PE', 'VE', 'AR', 'SA', 'CN',
]);

/** The first weekday by the locale's region alone, for web views without week data: Sunday for the
 *  regions (and the languages) that start on it, Monday for the rest. */
export function regionWeekStart(locale: string): number {
  const region = (locale.split('-')[1] ?? '').toUpperCase();
  if (sundayRegions.has(region)) return 0;
  return ['hi', 'ja', 'ko', 'zh', 'pt-BR'].some((start) => locale.startsWith(start)) ? 0 : 1;
}

interface WeekInfo {
  firstDay?: number;
}

/** The locale's week data from Intl, which offers it as a method in newer engines and as a getter in
 *  older ones; null when the engine has none or the locale can't be read. */
function intlFirstDay(locale: string): number | null {
  try {
    const intl = new Intl.Locale(locale) as Intl.Locale & { getWeekInfo?: () => WeekInfo; weekInfo?: WeekInfo };
    const info = typeof intl.getWeekInfo === 'function' ? intl.getWeekInfo() : intl.weekInfo;
    const first = info?.firstDay;
    return typeof first === 'number' && first >= 1 && first <= 7 ? first : null;
  } catch {
    return null;
  }
}

/** The first weekday of a locale, 0 (Sunday) to 6 (Saturday). */
export function localeWeekStart(locale: string): number {
  const first = intlFirstDay(locale);
  return first === null ? regionWeekStart(locale) : first % 7;
}

const DAY_MS = 86_400_000;

/** The ISO 8601 week number of a date's local calendar day. */
export function isoWeek(date: Date): number {
  const day = Date.UTC(date.getFullYear(), date.getMonth(), date.getDate());
  const weekday = new Date(day).getUTCDay() || 7;
  const thursday = day + (4 - weekday) * DAY_MS;
  const yearStart = Date.UTC(new Date(thursday).getUTCFullYear(), 0, 1);
  return Math.ceil(((thursday - yearStart) / DAY_MS + 1) / 7);
}
