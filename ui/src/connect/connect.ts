// The account connection dialog's rules, on plain data: its steps and menu, the fields each form
// sends, when each form's button may be pressed, and the error block's text.

import { connectErrorText } from '../app/errors';

export type ConnectStep = 'menu' | 'microsoft' | 'google' | 'icloud' | 'caldav' | 'ics' | 'local' | 'done';

const STEPS: readonly ConnectStep[] = ['menu', 'microsoft', 'google', 'icloud', 'caldav', 'ics', 'local', 'done'];

export interface MenuRow {
  id: Exclude<ConnectStep, 'menu' | 'done'>;
  badge: string;
  /** A message key, or the title itself when `literal` is set. */
  title: string;
  literal?: boolean;
  sub: string;
}

export const MENU_ROWS: readonly MenuRow[] = [
  { id: 'microsoft', badge: 'M', title: 'c_ms_title', sub: 'c_ms_sub' },
  { id: 'google', badge: 'G', title: 'c_google_title', sub: 'c_google_sub' },
  { id: 'icloud', badge: 'iC', title: 'iCloud', literal: true, sub: 'c_icloud_sub' },
  { id: 'caldav', badge: 'D', title: 'CalDAV', literal: true, sub: 'c_caldav_sub' },
  { id: 'ics', badge: 'ics', title: 'c_ics_title', sub: 'c_ics_sub' },
  { id: 'local', badge: '+', title: 'c_local_title', sub: 'c_local_sub' },
];

/** The CalDAV chips: each puts its address into the server field. */
export const CALDAV_PRESETS: readonly { label: string; url: string }[] = [
  { label: 'Fastmail', url: 'https://caldav.fastmail.com/' },
  { label: 'mailbox.org', url: 'https://dav.mailbox.org/' },
  { label: 'Nextcloud', url: 'https://' },
  { label: 'Zoho', url: 'https://calendar.zoho.eu/' },
];

/** Where Apple's app-specific passwords are made. */
export const APPLE_ACCOUNT_URL = 'https://account.apple.com/account/manage';

/** The step the dialog opens on: the kind it was opened for when that names a step, else the menu. */
export function initialStep(connect: boolean | string): ConnectStep {
  if (typeof connect === 'string' && (STEPS as readonly string[]).includes(connect)) return connect as ConnectStep;
  return 'menu';
}

/** Whether a step shows the back button. */
export function hasBack(step: ConnectStep): boolean {
  return step !== 'menu' && step !== 'done';
}

export interface ConnectFields {
  address: string;
  user: string;
  password: string;
  name: string;
}

/** The fields on entering a step: they keep their text, except the address on entering CalDAV. */
export function fieldsOnEntering(step: ConnectStep, fields: ConnectFields): ConnectFields {
  return step === 'caldav' ? { ...fields, address: '' } : fields;
}

/** An app-specific password as Apple shows it, with every white space removed (hyphens stay). */
export function icloudPassword(password: string): string {
  return password.replace(/\s+/gu, '');
}

/** A CalDAV password with each run of white space made one space and the ends trimmed. */
export function caldavPassword(password: string): string {
  return password.replace(/\s+/gu, ' ').trim();
}

export function canConnectIcloud(fields: ConnectFields, busy: boolean): boolean {
  return !busy && fields.user.includes('@') && fields.password.replace(/[\s-]+/gu, '').length >= 16;
}

export function canConnectCaldav(fields: ConnectFields, busy: boolean): boolean {
  return !busy && fields.address.trim().length > 3 && fields.user.trim() !== '' && fields.password.trim() !== '';
}

/**
 * Whether a CalDAV address would send the password unencrypted to another computer: read as the
 * server reads it ("webcal://" and "caldav://" become https, no scheme means https), its scheme is
 * plain http and its host is not this computer (localhost, 127.0.0.0/8, ::1). Such an address
 * connects only once the person has confirmed it.
 */
export function isPlainHttpElsewhere(address: string): boolean {
  const text = address.trim();
  if (text.startsWith('webcal://') || text.startsWith('caldav://') || !text.includes('://')) return false;
  let url: URL;
  try {
    url = new URL(text);
  } catch {
    return false;
  }
  if (url.protocol !== 'http:') return false;
  const host = url.hostname.toLowerCase().replace(/\.+$/u, '');
  if (host === 'localhost' || host === '[::1]') return false;
  return !/^127\.\d{1,3}\.\d{1,3}\.\d{1,3}$/u.test(host);
}

export function canSubscribe(fields: ConnectFields, busy: boolean): boolean {
  return !busy && fields.address.trim().length >= 8;
}

/** The error block's text for a failed connection ('' for a cancelled sign-in, which shows nothing). */
export function failureText(error: unknown, step: ConnectStep): string {
  return connectErrorText(error, step === 'icloud') ?? '';
}
