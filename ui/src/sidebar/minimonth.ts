// The sidebar's month: the 42 days shown for a displayed month, what marks each day, which month follows
// the cursor, and which view a pressed day opens.
import { addDays, dateKey, sameDay, startOfMonth, startOfWeek } from '../app/dates';
import type { Instance, ViewName } from '../app/types';

export interface DayCell {
  date: Date;
  key: string;
  day: number;
  /** Outside the displayed month. */
  other: boolean;
  /** Inside the visible range of the day or week view. */
  sel: boolean;
  today: boolean;
  /** Some loaded occurrence starts on this day. */
  dot: boolean;
}

export interface MonthMarks {
  view: string;
  /** The main view's visible range, from inclusive, to exclusive. */
  range: readonly [Date, Date];
  now: Date;
  /** Local dates (YYYY-MM-DD) on which a loaded occurrence starts. */
  eventDays: ReadonlySet<string>;
}

/** The seven days of the first row, for the weekday heads. */
export function weekdayHeads(month: Date, weekStart: number): Date[] {
  const first = startOfWeek(startOfMonth(month), weekStart);
  return Array.from({ length: 7 }, (_, i) => addDays(first, i));
}

/** The six weeks shown for the month of `month`, counted in calendar days from the start of the week that
 *  holds its first day, so that a daylight-saving change inside them does not shift a day. */
export function monthCells(month: Date, weekStart: number, marks: MonthMarks): DayCell[] {
  const shown = startOfMonth(month);
  const first = startOfWeek(shown, weekStart);
  const tint = marks.view === 'day' || marks.view === 'week';
  const [from, to] = marks.range;
  return Array.from({ length: 42 }, (_, i) => {
    const date = addDays(first, i);
    const key = dateKey(date);
    return {
      date,
      key,
      day: date.getDate(),
      other: date.getMonth() !== shown.getMonth() || date.getFullYear() !== shown.getFullYear(),
      sel: tint && date >= from && date < to,
      today: sameDay(date, marks.now),
      dot: marks.eventDays.has(key),
    };
  });
}

/** The local start dates of the loaded occurrences: an all-day occurrence's first day, else the local date
 *  of its start instant. Only the start day is marked. */
export function eventDays(instances: readonly Pick<Instance, 'start' | 'allDay' | 'startDate'>[]): Set<string> {
  const days = new Set<string>();
  for (const inst of instances) {
    if (inst.allDay && inst.startDate) {
      days.add(inst.startDate.slice(0, 10));
    } else {
      const start = new Date(inst.start);
      if (!Number.isNaN(start.getTime())) days.add(dateKey(start));
    }
  }
  return days;
}

/** The displayed month once the cursor has been set: the cursor's month when it differs, else unchanged. */
export function followCursor(displayed: Date, cursor: Date): Date {
  if (displayed.getFullYear() === cursor.getFullYear() && displayed.getMonth() === cursor.getMonth()) return displayed;
  return startOfMonth(cursor);
}

/** The view a day pressed in the month opens: the current one for month, agenda and day, else week. */
export function dayPickView(view: string): ViewName {
  return view === 'month' || view === 'agenda' || view === 'day' ? view : 'week';
}
