// The texts of the event card that are built from the occurrence: its time line, the meeting-notes
// page sent to the notes application, and the guests a mail goes to.

import { addDays, parseLocal } from '../../app/dates';
import type { Attendee, Instance, Person } from '../../app/types';
import { formatDate, formatTime, translate } from '../../i18n';

const DAY_FIELDS: Intl.DateTimeFormatOptions = { weekday: 'short', day: 'numeric', month: 'short' };

/**
 * When the occurrence takes place: its days for an all-day one (a range when it lasts several days),
 * else the start's date and the start and end times; the end's date is not shown.
 */
export function timeLine(inst: Pick<Instance, 'allDay' | 'start' | 'end' | 'startDate' | 'endDate'>): string {
  if (inst.allDay && inst.startDate) {
    const first = parseLocal(inst.startDate);
    const last = inst.endDate ? addDays(parseLocal(inst.endDate), -1) : first;
    if (last.getTime() > first.getTime()) return `${formatDate(first, DAY_FIELDS)} – ${formatDate(last, DAY_FIELDS)}`;
    return `${formatDate(first, DAY_FIELDS)} · ${translate('all_day')}`;
  }
  const start = new Date(inst.start);
  return `${formatDate(start, DAY_FIELDS)} · ${formatTime(start)} – ${formatTime(new Date(inst.end))}`;
}

/** The opening of a meeting-notes page in Markdown: the date and time, the guests, a notes heading. */
export function notesBody(start: Date, attendees: readonly Pick<Attendee, 'email' | 'name'>[]): string {
  const when = `${formatDate(start, { weekday: 'long', day: 'numeric', month: 'long' })} · ${formatTime(start)}`;
  let body = `**${when}**\n\n`;
  if (attendees.length > 0) {
    body += `${translate('attendees')}:\n`;
    body += attendees.map((person) => `- ${person.name || person.email}`).join('\n');
    body += '\n\n';
  }
  return `${body}## ${translate('notes')}\n\n`;
}

/** The label of the link back to the event in the notes application. */
export function notesLabel(start: Date): string {
  return translate('event_of', { date: formatDate(start, { day: 'numeric', month: 'short' }) });
}

/** The guests a mail goes to: everyone except the user's own addresses, compared without letter case. */
export function mailRecipients(attendees: readonly Attendee[], myEmails: readonly string[]): Person[] {
  const mine = new Set(myEmails.map((email) => email.toLowerCase()));
  return attendees
    .filter((person) => !mine.has(person.email.toLowerCase()))
    .map((person) => ({ email: person.email, name: person.name }));
}
