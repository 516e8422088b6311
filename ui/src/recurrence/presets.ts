// The ready-made repeat choices for a start date, and the weekday and ordinal words they are written with.

import { formatDate, formatDayMonth, translate } from '../i18n';
import { addDays } from '../app/dates';
import { WEEKDAY_CODES, weekdayCode } from './rule';

export type PresetId = 'none' | 'daily' | 'weekdays' | 'weekly' | 'monthly_day' | 'monthly_nth' | 'yearly';
/** A preset, or a rule edited in the custom panel. */
export type RepeatChoice = PresetId | 'custom';

export interface RepeatPreset {
  id: PresetId;
  /** The label in the interface language. */
  label: string;
  /** The rule text, null for "none". */
  rule: string | null;
}

/** Which of its month's like weekdays a date is: 1 to 4, or -1 when it is the month's last one. */
export function weekdayOrdinal(date: Date): 1 | 2 | 3 | 4 | -1 {
  const n = Math.floor((date.getDate() - 1) / 7) + 1;
  const weekLater = addDays(date, 7);
  return weekLater.getMonth() === date.getMonth() ? (n as 1 | 2 | 3 | 4) : -1;
}

// 9 November 2026 is a Monday: the weekday names are read from the days of that week.
const NAMED_MONDAY = { year: 2026, month: 10, day: 9 };

/**
 * The long name of a BYDAY value's weekday in the interface language ("2TU" and "TU" both give
 * Tuesday). A code that names no weekday is given back as written.
 */
export function weekdayName(code: string): string {
  const plain = code.replace(/^[+-]?\d+/, '');
  const i = (WEEKDAY_CODES as readonly string[]).indexOf(plain);
  if (i < 0) return code;
  return formatDate(new Date(NAMED_MONDAY.year, NAMED_MONDAY.month, NAMED_MONDAY.day + i), { weekday: 'long' });
}

/** Whether an ordinal has a word of its own: 1 to 4 and -1 (last). */
export function hasOrdinalLabel(n: number): boolean {
  return n === -1 || (n >= 1 && n <= 4);
}

/** The ordinal word ("first" … "fourth", "last"); an ordinal without one is shown as its number. */
export function ordinalLabel(n: number): string {
  if (!hasOrdinalLabel(n)) return String(n);
  return translate(n === -1 ? 'ord_last' : `ord_${n}`);
}

/** The seven presets for a start date, in menu order. */
export function repeatPresets(date: Date): RepeatPreset[] {
  const c = weekdayCode(date);
  const k = weekdayOrdinal(date);
  const d = date.getDate();
  return [
    { id: 'none', label: translate('rep_none'), rule: null },
    { id: 'daily', label: translate('rep_daily'), rule: 'FREQ=DAILY' },
    { id: 'weekdays', label: translate('rep_weekdays'), rule: 'FREQ=WEEKLY;BYDAY=MO,TU,WE,TH,FR' },
    { id: 'weekly', label: translate('rep_weekly_on', { day: weekdayName(c) }), rule: `FREQ=WEEKLY;BYDAY=${c}` },
    { id: 'monthly_day', label: translate('rep_monthly_day', { n: d }), rule: `FREQ=MONTHLY;BYMONTHDAY=${d}` },
    {
      id: 'monthly_nth',
      label: translate('rep_monthly_nth', { ord: ordinalLabel(k), day: weekdayName(c) }),
      rule: `FREQ=MONTHLY;BYDAY=${k}${c}`,
    },
    { id: 'yearly', label: translate('rep_yearly_on', { date: formatDayMonth(date) }), rule: 'FREQ=YEARLY' },
  ];
}
