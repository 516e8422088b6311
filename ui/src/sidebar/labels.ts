// Names of accounts and calendars and the ink references that the sidebar shows.
// FIXME: these are the store's shared helpers; they live here until the store module exports them, and
// then the sidebar imports those instead.
import type { Account, Calendar } from '../app/types';
import { t } from '../kit/text';

const KIND_NAMES: Record<string, string> = {
  google: 'Google',
  microsoft: 'Microsoft 365',
  icloud: 'iCloud',
  fastmail: 'Fastmail',
  caldav: 'CalDAV',
};

/** The display name of an account's kind; empty for an unknown kind or no account. */
export function accountKindLabel(account: Pick<Account, 'kind'> | undefined | null): string {
  if (!account) return '';
  if (account.kind === 'ics') return t('subscription', 'Subscription');
  if (account.kind === 'local') return t('this_computer', 'On this computer');
  return KIND_NAMES[account.kind] ?? '';
}

/** A calendar's name: "Personal" for the unnamed calendar of the local account. */
export function calendarName(calendar: Pick<Calendar, 'accountId' | 'name'> | undefined | null): string {
  if (!calendar) return '';
  if (calendar.accountId === 'local' && !calendar.name) return t('personal', 'Personal');
  return calendar.name;
}

/** The custom property of an ink's line colour, or of its fill when `background`; no name gives azul. */
export function inkVar(ink: string, background = false): string {
  return `var(--ink-${ink || 'azul'}${background ? '-bg' : ''})`;
}
