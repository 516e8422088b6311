// Lookups and labels of accounts and calendars that several views share.

import { translate } from '../i18n';
import { appStore } from './store.svelte';
import type { Account, Calendar } from './types';

export function calendarById(id: string): Calendar | undefined {
  return appStore.calendars.find((calendar) => calendar.id === id);
}

export function accountById(id: string): Account | undefined {
  return appStore.accounts.find((account) => account.id === id);
}

/** The calendar inks of the design tokens. */
export const INKS = ['gris', 'marron', 'rojo', 'naranja', 'ambar', 'verde', 'azul', 'indigo', 'magenta'] as const;

/** The CSS variable of a calendar ink ("azul" when none), or of its background tint. */
export function inkVar(ink: string | null | undefined, background = false): string {
  return `var(--ink-${ink || 'azul'}${background ? '-bg' : ''})`;
}

const KIND_LABELS: Record<string, string> = {
  google: 'Google',
  microsoft: 'Microsoft 365',
  icloud: 'iCloud',
  fastmail: 'Fastmail',
  caldav: 'CalDAV',
};

/** The provider's name of an account's kind. */
export function accountKindLabel(account: Account | null | undefined): string {
  if (!account) return '';
  if (account.kind === 'ics') return translate('subscription');
  if (account.kind === 'local') return translate('this_computer');
  return KIND_LABELS[account.kind] ?? '';
}

/** A calendar's name; the built-in calendar, which has none, is "Personal". */
export function calendarName(calendar: Calendar | null | undefined): string {
  if (!calendar) return '';
  if (calendar.accountId === 'local' && calendar.name === '') return translate('personal');
  return calendar.name;
}

/** "Name · Provider (address)": the address only where it tells something the name does not. */
export function calendarLabel(calendar: Calendar | null | undefined, account: Account | null | undefined): string {
  let label = `${calendarName(calendar)} · ${accountKindLabel(account)}`;
  if (account && account.email && account.email !== calendar?.name && account.kind !== 'local') {
    label += ` (${account.email})`;
  }
  return label;
}

const KIND_BADGES: Record<string, string> = {
  google: 'G',
  microsoft: 'M',
  icloud: 'iC',
  caldav: 'D',
  fastmail: 'D',
  ics: 'ics',
  local: '+',
};

/** The short mark of an account kind. */
export function accountKindBadge(kind: string): string {
  return KIND_BADGES[kind] ?? '·';
}

/** The latest successful sync among the accounts that sync (Unix seconds), 0 when none. */
export function lastSyncOfAccounts(accounts: readonly Account[]): number {
  let latest = 0;
  for (const account of accounts) {
    if (account.kind !== 'local' && account.lastSync !== null && account.lastSync > latest) latest = account.lastSync;
  }
  return latest;
}
