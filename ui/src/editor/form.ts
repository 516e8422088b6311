// The event editor's working form as plain data: the date and time fields with the rule that keeps the
// end with the start, the range check, guests, reminders, zones, the calendars offered, and the draft a
// save sends.

import { DAY_MS, addDays, dateKey, parseLocal, pad2 } from '../app/dates';
import type { Attendee, Calendar, EventDraft, LinkedApp } from '../app/types';
import { translate } from '../i18n';

/** Reminder choices in minutes before the start; -1 is no reminder. */
export const ALARM_CHOICES: readonly number[] = [-1, 0, 5, 10, 15, 30, 60, 120, 1440];

/** The zones offered after the draft's own and the computer's. */
export const ZONE_CHOICES: readonly string[] = [
  'Europe/Madrid',
  'Europe/London',
  'Europe/Lisbon',
  'Europe/Paris',
  'Europe/Berlin',
  'Europe/Rome',
  'Europe/Warsaw',
  'Europe/Bucharest',
  'Europe/Istanbul',
  'Europe/Moscow',
  'America/New_York',
  'America/Chicago',
  'America/Denver',
  'America/Los_Angeles',
  'America/Mexico_City',
  'America/Bogota',
  'America/Sao_Paulo',
  'America/Buenos_Aires',
  'Asia/Kolkata',
  'Asia/Shanghai',
  'Asia/Tokyo',
  'Asia/Seoul',
  'Asia/Ho_Chi_Minh',
  'Australia/Sydney',
  'UTC',
];

/** The four date and time fields: dates as YYYY-MM-DD, times as HH:MM. */
export interface TimeFields {
  startDate: string;
  startTime: string;
  endDate: string;
  endTime: string;
}

/** What the end-follows-start rule remembers between changes. */
export interface FollowMemory {
  /** Minutes that a move of the start keeps between start and end. */
  duration: number;
  /** The start as YYYY-MM-DDTHH:MM when the rule last ran. */
  previousStart: string;
}

const TIME_PART = /^T(\d{2}:\d{2})/;

function timeOf(text: string, fallback: string): string {
  return TIME_PART.exec(text.slice(10))?.[1] ?? fallback;
}

/** The fields of a draft's start and end; a text without a time part shows 09:00 to 10:00. */
export function fieldsOf(draft: Pick<EventDraft, 'start' | 'end'>): TimeFields {
  return {
    startDate: draft.start.slice(0, 10),
    startTime: timeOf(draft.start, '09:00'),
    endDate: draft.end.slice(0, 10),
    endTime: timeOf(draft.end, '10:00'),
  };
}

function startKey(fields: TimeFields): string {
  return `${fields.startDate}T${fields.startTime}`;
}

/** End minus start in minutes, both read as local date-times. */
export function durationMinutes(fields: TimeFields): number {
  const start = parseLocal(startKey(fields)).getTime();
  const end = parseLocal(`${fields.endDate}T${fields.endTime}`).getTime();
  return Math.round((end - start) / 60_000);
}

/** The memory of a freshly opened form: its duration when positive, else an hour. */
export function initialMemory(fields: TimeFields): FollowMemory {
  const duration = durationMinutes(fields);
  return { duration: duration > 0 ? duration : 60, previousStart: startKey(fields) };
}

/**
 * Runs after any of the four fields changed. A moved start carries the end along: an all-day event keeps
 * its number of days (never below 0), a timed one its remembered duration. Then a positive duration
 * becomes the remembered one, so moving the start keeps the old length while moving the end sets a new
 * one. An end before the start is left alone (the range check shows it).
 */
export function followStart(
  allDay: boolean,
  fields: TimeFields,
  memory: FollowMemory,
): { fields: TimeFields; memory: FollowMemory } {
  let next = fields;
  let previousStart = memory.previousStart;
  const key = startKey(fields);
  if (key !== previousStart) {
    const start = parseLocal(key);
    if (allDay) {
      const was = parseLocal(previousStart.slice(0, 10));
      const days = Math.max(0, Math.round((parseLocal(fields.endDate).getTime() - was.getTime()) / DAY_MS));
      next = { ...fields, endDate: dateKey(addDays(parseLocal(fields.startDate), days)) };
    } else {
      const end = new Date(start.getTime() + memory.duration * 60_000);
      next = { ...fields, endDate: dateKey(end), endTime: `${pad2(end.getHours())}:${pad2(end.getMinutes())}` };
    }
    previousStart = key;
  }
  const duration = durationMinutes(next);
  return { fields: next, memory: { duration: duration > 0 ? duration : memory.duration, previousStart } };
}

/** Whether the end lies before the start: by date for an all-day event, by minutes otherwise. An end
 *  equal to the start is valid. */
export function rangeInvalid(allDay: boolean, fields: TimeFields): boolean {
  if (allDay) return fields.endDate < fields.startDate;
  return durationMinutes(fields) < 0;
}

/** The label of a reminder choice. */
export function alarmLabel(minutes: number): string {
  if (minutes < 0) return translate('alarm_none');
  if (minutes === 0) return translate('alarm_at_start');
  if (minutes < 60) return translate('alarm_min', { n: minutes });
  if (minutes < 1440) return translate('alarm_hours', { n: minutes / 60 });
  return translate('alarm_day');
}

/** The reminder choice an event opens with: its first reminder, or "-1" for none. */
export function alarmChoice(alarms: readonly number[]): string {
  return alarms.length > 0 ? String(alarms[0]) : '-1';
}

const PLAUSIBLE_ADDRESS = /^[^@\s]+@[^@\s]+\.[^@\s]+$/;

/**
 * The guest list with the addresses typed in `input` added: pieces split at commas, semicolons and white
 * space, kept when they look like an address and no guest has it yet (letter case aside). Other pieces
 * are dropped without a word.
 */
export function addGuests(attendees: readonly Attendee[], input: string): Attendee[] {
  const out = [...attendees];
  const known = new Set(out.map((attendee) => attendee.email.toLowerCase()));
  for (const piece of input.split(/[,;\s]+/)) {
    const email = piece.trim();
    if (!PLAUSIBLE_ADDRESS.test(email) || known.has(email.toLowerCase())) continue;
    known.add(email.toLowerCase());
    out.push({ email, name: '', partstat: 'needs-action', role: 'REQ-PARTICIPANT', rsvp: true });
  }
  return out;
}

/** Whether the zone row shows when the editor opens: the draft names a zone other than the computer's. */
export function zoneRowAtOpening(tzid: string | null, computerZone: string | undefined): boolean {
  return !!tzid && tzid !== computerZone;
}

/** The zones offered: the draft's, the computer's, then the usual list, without repeats or blanks. */
export function zoneOptions(tzid: string | null, computerZone: string | undefined): string[] {
  return [...new Set([tzid ?? '', computerZone ?? '', ...ZONE_CHOICES])].filter((zone) => zone !== '');
}

/** A zone name as shown: "America/New York". */
export function zoneLabel(zone: string): string {
  return zone.replaceAll('_', ' ');
}

/**
 * The calendars an event may be saved in: the writable, shown ones, and the event's own calendar when it
 * is writable but hidden. A read-only event gets its own calendar besides, so the choice can name it.
 */
export function offeredCalendars(calendars: readonly Calendar[], own: string, readonly: boolean): Calendar[] {
  return calendars.filter(
    (calendar) =>
      (calendar.id === own && (readonly || !calendar.readonly)) || (!calendar.readonly && calendar.enabled),
  );
}

/** The name of the sibling application that proposed an event. */
export function proposerName(code: string, linkApps: readonly LinkedApp[]): string {
  const linked = linkApps.find((app) => app.app === code);
  if (linked?.name) return linked.name;
  return `Zelto ${code.charAt(0).toUpperCase()}${code.slice(1)}`;
}

/** What the form holds besides the draft's own fields. */
export interface FormExtras {
  allDay: boolean;
  fields: TimeFields;
  /** The reminder choice as text ("-1" for none). */
  alarm: string;
  rrule: string | null;
  guestInput: string;
  zoneShown: boolean;
}

/** The draft that a save sends, built from the working copy and the form. */
export function commitForm(draft: EventDraft, form: FormExtras): EventDraft {
  const { fields } = form;
  const alarm = Number(form.alarm);
  return {
    ...draft,
    allDay: form.allDay,
    start: form.allDay ? `${fields.startDate}T00:00:00` : `${fields.startDate}T${fields.startTime}:00`,
    end: form.allDay ? `${fields.endDate}T00:00:00` : `${fields.endDate}T${fields.endTime}:00`,
    rrule: form.rrule,
    alarms: Number.isFinite(alarm) && alarm >= 0 ? [alarm] : [],
    attendees: form.guestInput.trim() ? addGuests(draft.attendees, form.guestInput) : [...draft.attendees],
    tzid: form.zoneShown ? draft.tzid : draft.tzid === 'UTC' ? 'UTC' : null,
  };
}
