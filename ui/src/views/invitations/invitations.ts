// What the invitations view derives from the invitation list: the three tabs and their counts, the
// texts of a card (times, organiser, where it came from, the clash note) and the clash timeline.

import { calendarName } from '../../app/lookups';
import type { Account, Calendar, ConflictingEvent, Invitation } from '../../app/types';
import { formatDate, formatTime, translate, translatePlural } from '../../i18n';

export type InviteTab = 'pending' | 'responded' | 'cancelled';

export const INVITE_TABS: readonly InviteTab[] = ['pending', 'responded', 'cancelled'];

/** The tab an invitation is listed under: every cancelled one under "cancelled", the rest by whether it
 *  still waits for an answer (answered and dismissed ones under "responded"). */
export function tabOf(invite: Pick<Invitation, 'state' | 'cancelled'>): InviteTab {
  if (invite.cancelled) return 'cancelled';
  return invite.state === 'pending' ? 'pending' : 'responded';
}

/** The invitations of one tab, in list order. */
export function invitesOfTab<T extends Pick<Invitation, 'state' | 'cancelled'>>(invites: readonly T[], tab: InviteTab): T[] {
  return invites.filter((invite) => tabOf(invite) === tab);
}

/** How many invitations each tab lists. */
export function tabCounts(invites: readonly Pick<Invitation, 'state' | 'cancelled'>[]): Record<InviteTab, number> {
  const counts: Record<InviteTab, number> = { pending: 0, responded: 0, cancelled: 0 };
  for (const invite of invites) counts[tabOf(invite)] += 1;
  return counts;
}

const SOURCE_KEYS: Record<string, string> = { mail: 'via_mail', file: 'via_file', link: 'via_link' };

/** Where an invitation came from: the mail application, a file, a sibling application, or the account
 *  (by its address, else its name) and calendar in which it was found. */
export function inviteSourceLabel(
  invite: Pick<Invitation, 'source' | 'calendarId'>,
  accounts: readonly Account[],
  calendars: readonly Calendar[],
): string {
  const key = SOURCE_KEYS[invite.source];
  if (key) return translate(key);
  const account = accounts.find((a) => a.id === invite.source);
  const calendar = calendars.find((c) => c.id === invite.calendarId);
  return translate('via_account', { account: account?.email || account?.name || '', calendar: calendarName(calendar) });
}

/** The first meta line: the times (or all day), then the place. */
export function inviteTimeLine(invite: Pick<Invitation, 'allDay' | 'start' | 'end' | 'location'>): string {
  const when = invite.allDay
    ? translate('all_day')
    : `${formatTime(new Date(invite.start))} – ${formatTime(new Date(invite.end))}`;
  return invite.location ? `${when} · ${invite.location}` : when;
}

/** What a pending update changes in the event a calendar holds ("Changed by the organiser: time,
 *  place"); empty for an invitation that is no update. */
export function inviteChangesLine(invite: Pick<Invitation, 'changes'>): string {
  if (invite.changes.length === 0) return '';
  const what = invite.changes.map((change) => translate(`invite_change_${change}`)).join(', ');
  return translate('invite_updated', { what });
}

/** The next occurrences of a repeating invitation after the one the card shows, by day (and time
 *  for a timed one); empty when there are none. */
export function inviteRepeatsLine(invite: Pick<Invitation, 'allDay' | 'occurrences'>): string {
  const next = invite.occurrences.slice(1);
  if (next.length === 0) return '';
  const options: Intl.DateTimeFormatOptions = invite.allDay
    ? { day: 'numeric', month: 'short' }
    : { day: 'numeric', month: 'short', hour: 'numeric', minute: '2-digit' };
  return translate('invite_repeats', { when: next.map((start) => formatDate(new Date(start), options)).join(', ') });
}

/** The second meta line: who organises it and how many are invited. */
export function invitePeopleLine(invite: Pick<Invitation, 'organizer' | 'attendees'>): string {
  const parts: string[] = [];
  if (invite.organizer) parts.push(translate('organized_by', { name: invite.organizer.name || invite.organizer.email }));
  parts.push(translatePlural('n_invited', invite.attendees));
  return parts.join(' · ');
}

/** The clash note in three pieces, so that the event's title is set in bold as plain text and never read
 *  as markup: the text before the title, the title, and the rest (with "+n more" for further clashes). */
export interface ClashNote {
  before: string;
  what: string;
  after: string;
}

export function clashNote(conflicts: readonly Pick<ConflictingEvent, 'summary' | 'start'>[]): ClashNote | null {
  const first = conflicts[0];
  if (!first) return null;
  // The template is split at its {what} before anything is put into it, so a title can hold any text.
  const template = translate('clash', { when: formatTime(new Date(first.start)) });
  const at = template.indexOf('{what}');
  const more = conflicts.length > 1 ? ` ${translatePlural('n_more', conflicts.length - 1)}` : '';
  if (at < 0) return { before: template, what: '', after: more };
  return { before: template.slice(0, at), what: first.summary, after: template.slice(at + '{what}'.length) + more };
}

const HOUR_MS = 3_600_000;

export interface TimelineBlock {
  left: number;
  width: number;
}

export interface TimelineTick {
  at: Date;
  position: number;
}

export interface ClashTimeline {
  origin: Date;
  spanMs: number;
  invite: TimelineBlock;
  conflicts: (TimelineBlock & { summary: string })[];
  ticks: TimelineTick[];
}

/**
 * The bar under a clash note: the hours around the invitation with the invitation and the events it
 * overlaps placed on it, positions in per cent of the bar. It starts at the start's whole hour (an hour
 * earlier when the start is on the hour), spans at least three hours and reaches 1.5 hours past the end.
 * Ticks fall every one or more whole hours; those at the very edges are left out.
 */
export function clashTimeline(invite: Pick<Invitation, 'start' | 'end' | 'conflicts'>): ClashTimeline {
  const start = new Date(invite.start);
  const origin = new Date(start.getTime());
  origin.setMinutes(0, 0, 0);
  if (start.getMinutes() === 0) origin.setTime(origin.getTime() - HOUR_MS);
  const o = origin.getTime();
  const spanMs = Math.max(3 * HOUR_MS, new Date(invite.end).getTime() - o + 1.5 * HOUR_MS);
  const position = (t: number) => Math.min(100, Math.max(0, ((t - o) / spanMs) * 100));
  const block = (from: string, to: string): TimelineBlock => {
    const left = position(new Date(from).getTime());
    return { left, width: Math.max(2, position(new Date(to).getTime()) - left) };
  };
  const spanHours = spanMs / HOUR_MS;
  const step = Math.max(1, Math.round(spanHours / 3));
  const ticks: TimelineTick[] = [];
  for (let h = 0; h <= Math.floor(spanHours); h += step) {
    const at = new Date(o + h * HOUR_MS);
    const p = position(at.getTime());
    if (p > 2 && p < 98) ticks.push({ at, position: p });
  }
  return {
    origin,
    spanMs,
    invite: block(invite.start, invite.end),
    conflicts: invite.conflicts.map((c) => ({ ...block(c.start, c.end), summary: c.summary })),
    ticks,
  };
}
