// What the suggestion dialog checks before it asks the native half, and the request it sends.

import { localeOf } from '../i18n';

export type SuggestKind = 'sugerencia' | 'fallo';

/** The request of `suggest_send`. */
export interface SuggestReq {
  kind: SuggestKind;
  text: string;
  email: string | null;
  lang: string;
}

/** The longest message and address the fields take. */
export const MAX_TEXT = 4000;
export const MAX_EMAIL = 254;

/** Fewer characters than this, once trimmed, is too short to send. */
const MIN_TEXT = 3;

// Up to 64 characters before the "@", a domain with a dot, and a final label of two or more characters;
// no part holds white space, "@", "<", ">" or ",", and the final label holds no dot. Counted in
// characters, not UTF-16 units.
const ADDRESS = /^[^\s@<>,]{1,64}@[^\s@<>,]+\.[^\s@<>,.]{2,}$/u;

/** Whether an address as typed is acceptable: blank is (no answer wanted), otherwise its trimmed text
 *  must look like a mailbox. */
export function addressAccepted(typed: string): boolean {
  const address = typed.trim();
  return address === '' || ADDRESS.test(address);
}

/** The message key of what stops a message from being sent, or null when it may go. */
export function blockingProblem(text: string, email: string): 'sg_tooShort' | 'sg_badEmail' | null {
  if ([...text.trim()].length < MIN_TEXT) return 'sg_tooShort';
  if (!addressAccepted(email)) return 'sg_badEmail';
  return null;
}

/** The request for what was typed, in the interface language `lang` (Spanish of Spain named in full). */
export function suggestRequest(kind: SuggestKind, text: string, email: string, lang: string): SuggestReq {
  const address = email.trim();
  return { kind, text: text.trim(), email: address === '' ? null : address, lang: localeOf(lang) };
}

/** The message key of a refusal the dialog explains in the interface language; null for the others,
 *  which are shown as they come. */
export function refusalKey(refusal: string): 'sg_tooShort' | 'sg_badEmail' | null {
  if (refusal === 'bad_email') return 'sg_badEmail';
  if (refusal === 'too_short') return 'sg_tooShort';
  return null;
}
