// Wall-clock texts of an instant in a named zone. A draft's times are read by the native half as
// wall-clock times in the draft's `tzid`; an instant placed by the interface must therefore be written in
// that zone, not in the computer's, or the event lands hours away from where it was put.

import { localIso, pad2, parseLocal } from './dates';

const WALL_TEXT = /^(\d{4})-(\d{2})-(\d{2})(?:T(\d{2}):(\d{2})(?::(\d{2}))?)?/;

const zoneFormatters = new Map<string, Intl.DateTimeFormat | null>();

function zoneFormatter(tzid: string): Intl.DateTimeFormat | null {
  let formatter = zoneFormatters.get(tzid);
  if (formatter === undefined) {
    try {
      formatter = new Intl.DateTimeFormat('en-US', {
        timeZone: tzid,
        hourCycle: 'h23',
        year: 'numeric',
        month: '2-digit',
        day: '2-digit',
        hour: '2-digit',
        minute: '2-digit',
      });
    } catch {
      // A TZID text that names no zone the web view knows: the native half reads such a draft in the
      // computer's zone too.
      formatter = null;
    }
    zoneFormatters.set(tzid, formatter);
  }
  return formatter;
}

/**
 * `d` as YYYY-MM-DDTHH:MM:00 on the wall clock of `tzid` ("UTC" included); the computer's local wall clock
 * when `tzid` is null or names no known zone.
 */
export function wallClockIn(d: Date, tzid: string | null | undefined): string {
  if (!tzid) return localIso(d);
  const formatter = zoneFormatter(tzid);
  if (!formatter) return localIso(d);
  const part: Record<string, string> = {};
  for (const p of formatter.formatToParts(d)) part[p.type] = p.value;
  const year = part.year.padStart(4, '0');
  return `${year}-${part.month}-${part.day}T${pad2(Number(part.hour))}:${part.minute}:00`;
}

/**
 * The instant whose wall clock in `tzid` reads `wall` (YYYY-MM-DDTHH:MM[:SS]), the inverse of
 * `wallClockIn`; the computer's own wall clock when `tzid` is null or names no known zone. A wall time
 * that the zone skips (the hour the clocks go forward) lands after the gap, as the clocks read it then.
 */
export function instantIn(wall: string, tzid: string | null | undefined): Date {
  const fields = WALL_TEXT.exec(wall);
  if (!tzid || !zoneFormatter(tzid) || !fields) return parseLocal(wall);
  // The fields are read as written: a local Date would already have moved a time in the computer's own gap.
  const [, y, mo, d, h, mi, s] = fields;
  const utc = new Date(0);
  utc.setUTCFullYear(Number(y), Number(mo) - 1, Number(d));
  utc.setUTCHours(Number(h ?? 0), Number(mi ?? 0), Number(s ?? 0), 0);
  const asUtc = utc.getTime();
  // The zone's offset at a guess, applied; a second pass settles a guess that fell across a change.
  const offsetAt = (at: number) => Date.parse(`${wallClockIn(new Date(at), tzid)}Z`) - Math.floor(at / 60_000) * 60_000;
  let at = asUtc - offsetAt(asUtc);
  at = asUtc - offsetAt(at);
  return new Date(at);
}
