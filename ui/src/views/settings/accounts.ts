// What the accounts card and the trash card show of their records: names, status lines, which repair a
// broken account offers, and the texts of sync outcomes and trash reasons.

import { accountKindLabel } from '../../app/lookups';
import { nameList } from '../../app/syncNotes';
import type { Account, SyncReport } from '../../app/types';
import { translate } from '../../i18n';

const isLocal = (account: Account): boolean => account.kind === 'local';

/** The account's name: "On this computer" for the built-in one, else its name, else its address. */
export function accountName(account: Account): string {
  if (isLocal(account)) return translate('this_computer');
  return account.name || account.email;
}

/** "Couldn't sync", naming the calendars that failed when the last sync named them. */
function otherErrorText(failedCalendars: readonly string[]): string {
  if (failedCalendars.length === 0) return translate('err_other_short');
  return translate('sync_calendars_failed', { calendars: nameList(failedCalendars) });
}

function statusText(account: Account, ago: (unixSeconds: number) => string, failed: readonly string[]): string {
  if (isLocal(account)) return translate('status_local_only');
  switch (account.lastError) {
    case null:
    case undefined:
      break;
    case 'auth':
      return translate('err_auth_short');
    case 'offline':
      return translate('err_offline_short');
    default:
      return otherErrorText(failed);
  }
  if (account.lastSync !== null && account.lastSync !== undefined) {
    return translate('status_synced', { ago: ago(account.lastSync) });
  }
  return translate('status_never');
}

/** The line under an account's name, and whether it takes the warning colour. */
export function accountStatusLine(
  account: Account,
  ago: (unixSeconds: number) => string,
  failedCalendars: readonly string[] = [],
): { text: string; warn: boolean } {
  const status = statusText(account, ago, failedCalendars);
  return {
    text: isLocal(account) ? status : `${accountKindLabel(account)} · ${status}`,
    warn: !!account.lastError,
  };
}

/** What an account's row offers besides its name. */
export interface AccountRepairs {
  /** A field for a new password and a Reconnect button (CalDAV kinds the server refused). */
  password: boolean;
  /** A button that opens the connection dialog on the account's kind (OAuth kinds signed out). */
  signIn: boolean;
  /** The sync and remove buttons: every account but the built-in one. */
  manage: boolean;
}

const PASSWORD_KINDS: ReadonlySet<string> = new Set(['icloud', 'caldav', 'fastmail']);
const SIGN_IN_KINDS: ReadonlySet<string> = new Set(['google', 'microsoft']);

export function accountRepairs(account: Account): AccountRepairs {
  const refused = account.lastError === 'auth';
  return {
    password: refused && PASSWORD_KINDS.has(account.kind),
    signIn: refused && SIGN_IN_KINDS.has(account.kind),
    manage: !isLocal(account),
  };
}

/** The toast after a sync by hand: null when the first report went well. A failed command counts as a
 *  report whose error is the failure's text. */
export function syncOutcomeText(
  first: Pick<SyncReport, 'error' | 'errorKind'> & Partial<Pick<SyncReport, 'failedCalendars'>> | undefined,
): string | null {
  if (!first?.error) return null;
  if (first.errorKind === 'auth') return translate('err_auth_short');
  return otherErrorText(first.failedCalendars ?? []);
}

const REASON_KEYS: Readonly<Record<string, string>> = {
  deleted: 'trash_deleted',
  conflict: 'trash_conflict',
  gone: 'trash_gone',
  readonly: 'trash_readonly',
  failed: 'trash_failed',
};

/** Why an item is in the trash; an unknown reason is shown as it comes. */
export function trashReasonText(reason: string): string {
  return Object.hasOwn(REASON_KEYS, reason) ? translate(REASON_KEYS[reason] as string) : reason;
}
