// Repeat rules as the editor holds them: the RRULE value text ("FREQ=WEEKLY;BYDAY=MO,WE") read into an
// editable model and written back. Only the four frequencies the editor offers are read; the parts it
// has no control for are carried through untouched in `extra`, in the order they were written.

export type RuleFreq = 'DAILY' | 'WEEKLY' | 'MONTHLY' | 'YEARLY';
export type RuleEnd = 'never' | 'count' | 'until';

export interface RuleModel {
  freq: RuleFreq;
  /** Every N units; 1 is every unit. */
  interval: number;
  /** BYDAY values as written, upper case: a weekday code, optionally after a signed ordinal (2TU, -1FR). */
  byday: string[];
  /** One day of the month, or null. */
  bymonthday: number | null;
  end: RuleEnd;
  /** Number of occurrences when `end` is "count". */
  count: number;
  /** Last date as YYYY-MM-DD when `end` is "until"; may be empty. */
  until: string;
  /** Every other part exactly as written (BYMONTH=3, BYSETPOS=-1, BYMONTHDAY=1,15). */
  extra: string[];
}

export const RULE_FREQS: readonly RuleFreq[] = ['DAILY', 'WEEKLY', 'MONTHLY', 'YEARLY'];

/** Weekday codes, Monday first. */
export const WEEKDAY_CODES = ['MO', 'TU', 'WE', 'TH', 'FR', 'SA', 'SU'] as const;
export type WeekdayCode = (typeof WEEKDAY_CODES)[number];

/** The code of a date's weekday. */
export function weekdayCode(date: Date): WeekdayCode {
  return WEEKDAY_CODES[(date.getDay() + 6) % 7]!;
}

export function defaultRuleModel(): RuleModel {
  return { freq: 'WEEKLY', interval: 1, byday: [], bymonthday: null, end: 'never', count: 10, until: '', extra: [] };
}

const LEADING_INT = /^\s*[+-]?\d+/;

/** The integer a text begins with, or null when it begins with none. */
function leadingInt(text: string): number | null {
  const m = LEADING_INT.exec(text);
  return m ? Number.parseInt(m[0], 10) : null;
}

function isFreq(text: string): text is RuleFreq {
  return (RULE_FREQS as readonly string[]).includes(text);
}

/**
 * Reads a rule text, with or without its "RRULE:" prefix. Nothing for an empty text or a frequency
 * other than the four; a rule without FREQ is weekly. WKST is dropped and UNTIL keeps only its date.
 */
export function parseRule(text: string | null | undefined): RuleModel | null {
  if (!text) return null;
  const model = defaultRuleModel();
  const body = /^rrule:/i.test(text) ? text.slice(6) : text;
  for (const part of body.split(';')) {
    const pieces = part.split('=');
    const name = (pieces[0] ?? '').toUpperCase();
    const value = pieces[1];
    if (!name || value === undefined) continue;
    switch (name) {
      case 'FREQ': {
        const freq = value.toUpperCase();
        if (!isFreq(freq)) return null;
        model.freq = freq;
        break;
      }
      case 'INTERVAL':
        model.interval = Math.max(1, leadingInt(value) || 1);
        break;
      case 'BYDAY':
        model.byday = value.toUpperCase().split(',').filter((day) => day !== '');
        break;
      case 'COUNT':
        model.end = 'count';
        model.count = leadingInt(value) || 1;
        break;
      case 'UNTIL':
        model.end = 'until';
        model.until = `${value.slice(0, 4)}-${value.slice(4, 6)}-${value.slice(6, 8)}`;
        break;
      case 'WKST':
        break;
      default:
        if (name === 'BYMONTHDAY' && !value.includes(',')) model.bymonthday = leadingInt(value);
        else model.extra.push(part);
    }
  }
  return model;
}

/**
 * Writes a model as rule text in one fixed order: FREQ, INTERVAL (above 1), BYDAY, BYMONTHDAY, the
 * extra parts, then COUNT or UNTIL (23:59:59 UTC of its date). "until" without a date runs forever.
 */
export function buildRule(model: RuleModel): string {
  const parts = [`FREQ=${model.freq}`];
  if (model.interval > 1) parts.push(`INTERVAL=${model.interval}`);
  if (model.byday.length > 0) parts.push(`BYDAY=${model.byday.join(',')}`);
  if (model.bymonthday) parts.push(`BYMONTHDAY=${model.bymonthday}`);
  parts.push(...model.extra);
  if (model.end === 'count') parts.push(`COUNT=${Math.max(1, model.count)}`);
  if (model.end === 'until' && model.until) parts.push(`UNTIL=${model.until.replaceAll('-', '')}T235959Z`);
  return parts.join(';');
}

/**
 * What a number input of the custom panel holds, as a whole number within [min, max]: a fraction loses
 * its fractional part and a number outside the range takes the nearer end. Null for an emptied input.
 */
export function wholeInRange(value: number | null | undefined, min: number, max: number): number | null {
  if (value === null || value === undefined || !Number.isFinite(value)) return null;
  return Math.min(max, Math.max(min, Math.trunc(value)));
}
