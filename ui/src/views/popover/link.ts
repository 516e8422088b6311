// The event's own address (opened by the calendar from other applications and notes), and whether a
// join link belongs to the maker's meeting application.

import type { When } from '../../app/types';

/**
 * The compact text of a recurrence id: YYYYMMDD for a date, YYYYMMDDTHHMMSSZ for an instant in UTC,
 * YYYYMMDDTHHMMSS for a wall-clock time (zoned or floating).
 */
export function compactRid(rid: When): string {
  switch (rid.kind) {
    case 'date':
      return rid.date.replace(/-/g, '');
    case 'utc': {
      const at = new Date(rid.at);
      const iso = Number.isNaN(at.getTime()) ? rid.at : at.toISOString();
      return iso.replace(/\.\d+/, '').replace(/[-:]/g, '');
    }
    default:
      return rid.local.replace(/[-:]/g, '').slice(0, 15);
  }
}

/** "zeltocal://event/" and the UID, with "?rid=" and the occurrence's compact id for one occurrence. */
export function eventLink(uid: string, rid: When | null): string {
  const base = `zeltocal://event/${encodeURIComponent(uid)}`;
  return rid ? `${base}?rid=${compactRid(rid)}` : base;
}

/** The maker's own meeting service: links under this address open in the chat application. */
export const TALK_SERVICE = 'https://karvonix.com/talk';

/** The join link opens in the maker's chat application: its own scheme, or the meeting service. */
export function isTalkLink(link: string, service: string = TALK_SERVICE): boolean {
  if (link.toLowerCase().startsWith('zeltotalk')) return true;
  let url: URL;
  let home: URL;
  try {
    url = new URL(link);
    home = new URL(service);
  } catch {
    return false;
  }
  const path = home.pathname.replace(/\/+$/, '');
  return (
    url.protocol === home.protocol &&
    url.host === home.host &&
    (url.pathname === path || url.pathname.startsWith(`${path}/`))
  );
}
