// What a person is told after a sync besides its error: the changes of theirs that went back to the
// trash and what was left out for its size. The calendars that failed are named where the error is
// shown (the account's status line and the toast of a sync by hand). Kept free of the toasts, so the
// rules are tested on plain reports.

import { translate, translatePlural } from '../i18n';
import type { SyncReport } from './types';

export interface SyncNote {
  text: string;
  /** The note speaks of the trash and offers to open it. */
  trash: boolean;
}

/**
 * Per account, the left-out list already told. A background pass finds the same objects every few
 * minutes; they are told again only once the list changes. Withdrawn changes are new each time and are
 * always told.
 */
export type ToldLists = Map<string, string>;

/** At most this many names in one note; the rest is counted. */
const MAX_NAMES = 3;

/** Names joined for a sentence: the first few, then "+N more". */
export function nameList(names: readonly string[]): string {
  const shown = names.slice(0, MAX_NAMES).join(', ');
  const rest = names.length - MAX_NAMES;
  return rest > 0 ? `${shown} ${translatePlural('n_more', rest)}` : shown;
}

/**
 * The notes of a set of reports, in report order. `accountName` names an account by its id. `told`
 * is read and updated; pass a fresh map to tell everything.
 */
export function syncNotes(
  reports: readonly SyncReport[],
  accountName: (accountId: string) => string,
  told: ToldLists,
): SyncNote[] {
  const notes: SyncNote[] = [];
  for (const report of reports) {
    const name = accountName(report.accountId);
    if (report.conflicts > 0) {
      notes.push({ text: translatePlural('sync_withdrawn', report.conflicts, { name }), trash: true });
    }
    const key = JSON.stringify(report.leftOut);
    if (told.get(report.accountId) === key) continue;
    told.set(report.accountId, key);
    if (report.leftOut.length > 0) {
      notes.push({ text: translate('sync_left_out', { name, items: nameList(report.leftOut) }), trash: false });
    }
  }
  return notes;
}

/** The failing calendars of each report's account, to be merged over what the store knew. */
export function syncFailures(reports: readonly SyncReport[]): Record<string, string[]> {
  return Object.fromEntries(reports.map((report) => [report.accountId, [...report.failedCalendars]]));
}
