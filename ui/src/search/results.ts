// What a search result row shows under its title; the import preview writes its rows the same way.

import { parseLocal } from '../app/dates';
import type { Instance } from '../app/types';
import { formatDate, formatTime } from '../i18n';

const DATE_FIELDS: Intl.DateTimeFormatOptions = { weekday: 'short', day: 'numeric', month: 'short', year: 'numeric' };

/** The date with weekday and year, the time unless the event lasts all day, then the non-empty extras,
 *  joined by " · ". */
export function dateTimeLine(start: Date, allDay: boolean, extras: readonly (string | null | undefined)[] = []): string {
  const parts = [formatDate(start, DATE_FIELDS)];
  if (!allDay) parts.push(formatTime(start));
  for (const extra of extras) if (extra) parts.push(extra);
  return parts.join(' · ');
}

/** A result's start, its time unless it lasts all day, and the place when it has one. */
export function resultLine(result: Pick<Instance, 'start' | 'allDay' | 'startDate' | 'location'>): string {
  // An all-day event's day is its own date, whatever zone its start instant was written in.
  const start = result.allDay && result.startDate ? parseLocal(result.startDate) : new Date(result.start);
  return dateTimeLine(start, result.allDay, [result.location]);
}
