// Wall-clock texts of an instant in a named zone. A draft's times are read by the native half as
// wall-clock times in the draft's `tzid`; an instant placed by the interface must therefore be written in
// that zone, not in the computer's, or the event lands hours away from where it was put.

import { localIso, pad2 } from './dates';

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
