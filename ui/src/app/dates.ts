// Small date functions shared by every view. They work on local calendar dates of the web view's time
// zone: a day is a local calendar day and a time of day a wall-clock minute.

export const DAY_MS = 86_400_000;

/** Local midnight of the date of `d`. */
export function startOfDay(d: Date): Date {
  return new Date(d.getFullYear(), d.getMonth(), d.getDate());
}

/** `d` moved by `n` calendar days, time of day unchanged (across daylight-saving changes too). */
export function addDays(d: Date, n: number): Date {
  const r = new Date(d.getTime());
  r.setDate(r.getDate() + n);
  return r;
}

/** Midnight of `d`'s day of the month, `n` months after `d`'s month, clamped to that month's last day. */
export function addMonths(d: Date, n: number): Date {
  const first = new Date(d.getFullYear(), d.getMonth() + n, 1);
  const last = new Date(first.getFullYear(), first.getMonth() + 1, 0).getDate();
  return new Date(first.getFullYear(), first.getMonth(), Math.min(d.getDate(), last));
}

/** `startOfDay(d)` moved back 0 to 6 days to the last day whose weekday (0 Sunday) is `firstDay`. */
export function startOfWeek(d: Date, firstDay: number): Date {
  const day = startOfDay(d);
  return addDays(day, -((day.getDay() - firstDay + 7) % 7));
}

/** The first of `d`'s month at midnight. */
export function startOfMonth(d: Date): Date {
  return new Date(d.getFullYear(), d.getMonth(), 1);
}

export function sameDay(a: Date, b: Date): boolean {
  return a.getFullYear() === b.getFullYear() && a.getMonth() === b.getMonth() && a.getDate() === b.getDate();
}

export function pad2(n: number): string {
  return String(n).padStart(2, '0');
}

function pad4(n: number): string {
  return String(n).padStart(4, '0');
}

/** `d`'s local date as YYYY-MM-DD. */
export function dateKey(d: Date): string {
  return `${pad4(d.getFullYear())}-${pad2(d.getMonth() + 1)}-${pad2(d.getDate())}`;
}

/** `d`'s local date and time as YYYY-MM-DDTHH:MM:00 (the seconds always 00). */
export function localIso(d: Date): string {
  return `${dateKey(d)}T${pad2(d.getHours())}:${pad2(d.getMinutes())}:00`;
}

const LOCAL_TEXT = /^(\d{4})-(\d{2})-(\d{2})(?:T(\d{2}):(\d{2})(?::(\d{2}))?)?/;

/**
 * A text that begins with YYYY-MM-DD, optionally followed by T and HH:MM with optional :SS, is read as
 * that local date and time (missing parts 0); any other text goes through the web view's own parsing.
 */
export function parseLocal(text: string): Date {
  const m = LOCAL_TEXT.exec(text);
  if (!m) return new Date(text);
  const [, y, mo, d, h, mi, s] = m;
  const r = new Date(2000, 0, 1);
  r.setFullYear(Number(y), Number(mo) - 1, Number(d));
  r.setHours(Number(h ?? 0), Number(mi ?? 0), Number(s ?? 0), 0);
  return r;
}

/** Hours × 60 + minutes. */
export function minuteOfDay(d: Date): number {
  return d.getHours() * 60 + d.getMinutes();
}
