// What the date and time fields compute: the month grid of the date pop-up, the quarter hours of the time
// list and the reading of typed times (HH:MM texts on 24 hours).

import { addDays, pad2, parseLocal, startOfDay } from '../app/dates';
import { monthCells, type DayCell } from '../sidebar/minimonth';

/** The 42 days of the date pop-up for the month of `shown`, from the week start on or before its first
 *  day; `sel` marks the day of `value` (none when it is empty or unreadable). */
export function monthGrid(shown: Date, weekStart: number, value: string, today: Date): DayCell[] {
  const day = startOfDay(parseLocal(value));
  const range: [Date, Date] = Number.isNaN(day.getTime()) ? [day, day] : [day, addDays(day, 1)];
  return monthCells(shown, weekStart, { view: 'day', range, now: today, eventDays: new Set() });
}

/** The 96 quarter hours of a day, 00:00 to 23:45. */
export const QUARTER_HOURS: readonly string[] = Array.from(
  { length: 96 },
  (_, i) => `${pad2(Math.floor(i / 4))}:${pad2((i % 4) * 15)}`,
);

const AFTERNOON = /p\.?\s*m\.?|午後|오후|下午/;
const MORNING = /a\.?\s*m\.?|午前|오전|上午/;
const HOUR_AND_MINUTE = /^(\d{1,2})[:.,h](\d{1,2})/;

/**
 * The time a person typed, as HH:MM, or null when it cannot be read. Accepts "9", "930", "14.30",
 * "14h30", "7:5", and a morning or afternoon mark ("2pm", "12am", "午後3時"). Only digits and the
 * separators ":", ".", "," and "h" are looked at once the mark is found, so "2 p.m." (which leaves "2..")
 * and "14h" (an hour with a separator and no minute) are refused.
 */
export function parseTimeText(typed: string): string | null {
  const text = typed.toLowerCase().trim();
  const afternoon = AFTERNOON.test(text);
  const morning = MORNING.test(text);
  const kept = text.replace(/[^\d:.,h]/g, '');
  let hour: number;
  let minute: number;
  const pair = HOUR_AND_MINUTE.exec(kept);
  if (pair) {
    hour = Number(pair[1]);
    minute = Number(pair[2]);
  } else if (/^\d{3,4}$/.test(kept)) {
    hour = Number(kept.slice(0, -2));
    minute = Number(kept.slice(-2));
  } else if (/^\d{1,2}$/.test(kept)) {
    hour = Number(kept);
    minute = 0;
  } else {
    return null;
  }
  if (afternoon && hour < 12) hour += 12;
  if (morning && hour === 12) hour = 0;
  if (hour > 23 || minute > 59) return null;
  return `${pad2(hour)}:${pad2(minute)}`;
}
