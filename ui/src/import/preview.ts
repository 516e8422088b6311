// What the import preview shows of each event found, and which calendars it can add them to.

import { parseLocal } from '../app/dates';
import type { Calendar, EventDraft } from '../app/types';
import { instantIn } from '../app/zones';
import { zoneLabel } from '../editor/form';
import { translate } from '../i18n';
import { dateTimeLine } from '../search/results';

/**
 * The line under a found event's title: its date, the time when it has one, whether it repeats, and
 * where. A time is shown as the grid will show it, on the computer's clock (`computerZone`), whatever
 * zone the draft's wall-clock texts are in; an event that keeps a zone of its own other than the
 * computer's names it after the time. An all-day event's dates belong to no zone.
 */
export function draftLine(
  draft: Pick<EventDraft, 'start' | 'allDay' | 'tzid' | 'rrule' | 'location'>,
  computerZone: string | undefined,
): string {
  const repeats = draft.rrule ? translate('repeats') : null;
  if (draft.allDay) return dateTimeLine(parseLocal(draft.start), true, [repeats, draft.location]);
  const ownZone = draft.tzid && draft.tzid !== 'UTC' && draft.tzid !== computerZone ? zoneLabel(draft.tzid) : null;
  return dateTimeLine(instantIn(draft.start, draft.tzid), false, [ownZone, repeats, draft.location]);
}

/** The calendars events can be added to: every one that is not read-only, hidden ones too. */
export function writableCalendars(calendars: readonly Calendar[]): Calendar[] {
  return calendars.filter((calendar) => !calendar.readonly);
}

/** The drafts whose tick is set (those not in `unticked`), in list order, and their places in the list. */
export function tickedDrafts<T>(drafts: readonly T[], unticked: ReadonlySet<number>): { drafts: T[]; indexes: number[] } {
  const indexes: number[] = [];
  for (let i = 0; i < drafts.length; i++) if (!unticked.has(i)) indexes.push(i);
  return { drafts: indexes.map((i) => drafts[i]!), indexes };
}

/** The height of one row of the preview's list, in pixels: the line between rows, the row's 10-pixel
 *  spacing above and below, and the title and caption lines of 20 pixels each. */
export const PREVIEW_ROW_PX = 61;
/** The list's greatest height, in pixels. */
const LIST_PX = 320;
/** Rows kept in the document above and below those in sight, so a quick scroll shows no gap. */
const SPARE_ROWS = 10;

/**
 * The rows of a list of `total` that are in the document when it is scrolled down by `scrollTop`
 * pixels: from `first` up to (not including) `end`.
 */
export function listWindow(total: number, scrollTop: number): { first: number; end: number } {
  const top = Math.floor(Math.max(0, scrollTop) / PREVIEW_ROW_PX);
  const first = Math.max(0, Math.min(top, total) - SPARE_ROWS);
  const end = Math.min(total, top + Math.ceil(LIST_PX / PREVIEW_ROW_PX) + 1 + SPARE_ROWS);
  return { first, end };
}
