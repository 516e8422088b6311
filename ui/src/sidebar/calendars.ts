// The sidebar's calendar list: groups by account, their titles and status marks, the tags of each row,
// and the status footer. Plain data in, plain data out.
import type { Account, Calendar } from '../app/types';
import { translate } from '../i18n';
import { accountKindLabel } from '../app/lookups';


/** One group of the list: an account with its calendars, or (acc null) the subscriptions together. */
export interface CalendarGroup {
  acc: Account | null;
  cals: Calendar[];
}

function kindRank(kind: string): number {
  if (kind === 'local') return 2;
  if (kind === 'ics') return 3;
  return 1;
}

/**
 * The groups in list order: one per account with at least one calendar (calendars in store order), by kind
 * rank (remote accounts, then the local one) and then position; then, when there are subscriptions, one
 * group without an account holding every subscription's calendars.
 */
export function calendarGroups(accounts: readonly Account[], calendars: readonly Calendar[]): CalendarGroup[] {
  const groups = accounts
    .map((acc) => ({ acc, cals: calendars.filter((cal) => cal.accountId === acc.id) }))
    .filter((group) => group.cals.length > 0)
    .sort((a, b) => kindRank(a.acc.kind) - kindRank(b.acc.kind) || a.acc.position - b.acc.position);
  const listed: CalendarGroup[] = groups.filter((group) => group.acc.kind !== 'ics');
  const subscriptions = groups.filter((group) => group.acc.kind === 'ics');
  if (subscriptions.length > 0) {
    const ids = new Set(subscriptions.map((group) => group.acc.id));
    listed.push({ acc: null, cals: calendars.filter((cal) => ids.has(cal.accountId)) });
  }
  return listed;
}

const SERVER_PREFIXES = new Set(['www', 'cloud', 'dav', 'caldav']);

/** An IPv4 host as the URL parser writes it (it rewrites every numeric form to four decimal parts). */
const IPV4_HOST = /^\d+\.\d+\.\d+\.\d+$/;

/** The short name of a CalDAV server: the host without one leading "www", "cloud", "dav" or "caldav"
 *  label, cut at its first dot, first letter upper-cased. An IP address is kept whole (IPv6 in its
 *  brackets, as the address writes it). Null when the text is not an address. */
export function serverShortName(url: unknown): string | null {
  if (typeof url !== 'string') return null;
  let host: string;
  try {
    host = new URL(url).hostname;
  } catch {
    return null;
  }
  if (!host) return null;
  if (IPV4_HOST.test(host) || host.startsWith('[')) return host;
  const labels = host.split('.');
  if (labels.length > 1 && SERVER_PREFIXES.has(labels[0] ?? '')) labels.shift();
  const name = labels[0] ?? '';
  if (!name) return null;
  return name.charAt(0).toUpperCase() + name.slice(1);
}

function configUrl(config: unknown): unknown {
  return config && typeof config === 'object' ? (config as Record<string, unknown>).url : undefined;
}

/** The caption of a group. The account's own name and e-mail are never shown here. */
export function groupTitle(group: CalendarGroup): string {
  const acc = group.acc;
  if (!acc) return translate('subscriptions');
  if (acc.kind === 'local') return translate('this_computer');
  if (acc.kind === 'caldav') {
    const server = serverShortName(configUrl(acc.config));
    if (server) return `${server} · CalDAV`;
  }
  return accountKindLabel(acc);
}

export type StatusMark = { kind: 'error'; tip: string } | { kind: 'synced'; tip: string } | null;

/** The mark beside a group's caption: a warning for a failed last sync (its tooltip by error kind), a
 *  check with the time of the last sync for a remote account, nothing for the local account and the
 *  subscriptions group. */
export function statusMark(acc: Account | null, ago: (unixSeconds: number) => string): StatusMark {
  if (!acc) return null;
  if (acc.lastError) {
    if (acc.lastError === 'auth') return { kind: 'error', tip: translate('err_auth_short') };
    if (acc.lastError === 'offline') return { kind: 'error', tip: translate('err_offline_short') };
    return { kind: 'error', tip: translate('err_other_short') };
  }
  if (acc.kind === 'local') return null;
  return { kind: 'synced', tip: acc.lastSync ? ago(acc.lastSync) : '' };
}

export interface RowTags {
  ics: boolean;
  graph: boolean;
  lock: boolean;
}

/** The tags after a calendar's name: ".ics" in the subscriptions group, "Graph" on a Microsoft account's
 *  default calendar when that account leads the list, a lock on a read-only calendar of an account. */
export function rowTags(group: CalendarGroup, cal: Calendar, firstGroup: boolean): RowTags {
  const acc = group.acc;
  return {
    ics: acc === null,
    graph: acc !== null && acc.kind === 'microsoft' && cal.isDefault && firstGroup,
    lock: acc !== null && cal.readonly,
  };
}

export interface FooterLine {
  text: string;
  warn: boolean;
}

/** The first line of the status footer: the first account in trouble, else the time of the last sync,
 *  else that everything stays on this computer. */
export function footerLine(accounts: readonly Account[], lastSync: number, ago: (unixSeconds: number) => string): FooterLine {
  const failing = accounts.find((acc) => acc.lastError);
  if (failing) {
    return { text: translate('status_problem', { name: failing.name || failing.email }), warn: true };
  }
  if (lastSync) return { text: translate('status_synced', { ago: ago(lastSync) }), warn: false };
  return { text: translate('status_local'), warn: false };
}
