// What the import preview shows of each event found, and which calendars it can add them to.

import { parseLocal } from '../app/dates';
import type { Calendar, EventDraft } from '../app/types';
import { translate } from '../i18n';
import { dateTimeLine } from '../search/results';

/** The line under a found event's title: its date, the time when it has one, whether it repeats, and
 *  where. */
export function draftLine(draft: Pick<EventDraft, 'start' | 'allDay' | 'rrule' | 'location'>): string {
  return dateTimeLine(parseLocal(draft.start), draft.allDay, [draft.rrule ? translate('repeats') : null, draft.location]);
}

/** The calendars events can be added to: every one that is not read-only, hidden ones too. */
export function writableCalendars(calendars: readonly Calendar[]): Calendar[] {
  return calendars.filter((calendar) => !calendar.readonly);
}

/** The drafts whose tick is set, in list order. */
export function tickedDrafts<T>(drafts: readonly T[], ticks: readonly boolean[]): T[] {
  return drafts.filter((_, i) => ticks[i]);
}
