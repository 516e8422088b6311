// The coded failures of account set-up and sign-in ("kind|message") in the person's language.

import { translate } from '../i18n';
import { errorText, splitError } from './api';

const KIND_KEYS: Record<string, string> = {
  auth: 'e_auth',
  offline: 'e_offline',
  not_caldav: 'e_not_caldav',
  not_found: 'e_not_found',
  no_calendars: 'e_no_calendars',
  not_calendar: 'e_not_calendar',
  scope: 'e_scope',
  admin: 'e_admin',
  timeout: 'e_timeout',
  unavailable: 'e_unavailable',
};

/**
 * The text that the account connection dialog shows for a failure, or null for a cancelled sign-in. An
 * unknown kind shows the generic text followed by the native half's own message.
 */
export function connectErrorText(error: unknown, icloudForm = false): string | null {
  const [kind, message] = splitError(error);
  if (kind === 'cancelled') return null;
  if (kind === 'auth' && icloudForm) return translate('e_auth_icloud');
  const key = KIND_KEYS[kind];
  if (key) return translate(key);
  return `${translate('e_other')} ${message}`.trim();
}

/**
 * The text of a refused change of an event (save, move, delete, undo): the refusals the native half
 * codes in the person's language, any other failure as it comes.
 */
export function changeErrorText(error: unknown): string {
  const text = errorText(error);
  if (text === 'readonly') return translate('err_readonly');
  const [kind] = splitError(error);
  if (kind === 'unsupported') return translate('err_series_unsupported');
  if (kind === 'overrides') return translate('err_overrides_left');
  return text;
}
