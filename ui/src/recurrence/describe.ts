// One-line summaries of repeat rules in the interface language ("Every 2 weeks · Monday and Wednesday").

import { formatDate, localeState, translate, translatePlural } from '../i18n';
import { parseLocal } from '../app/dates';
import { hasOrdinalLabel, ordinalLabel, weekdayName } from './presets';
import { WEEKDAY_CODES, parseRule, type RuleFreq, type RuleModel } from './rule';

const UNITS: Record<RuleFreq, string> = { DAILY: 'day', WEEKLY: 'week', MONTHLY: 'month', YEARLY: 'year' };
const NTH_DAY = /^(-?\d)(\w\w)$/;
const SEP = ' · ';
const ISO_DATE = /^\d{4}-\d{2}-\d{2}$/;

/** Several items as the interface language lists them ("Monday and Wednesday"). */
function listOf(items: string[]): string {
  if (typeof Intl.ListFormat !== 'function') return items.join(', ');
  return new Intl.ListFormat(localeState.locale, { style: 'long', type: 'conjunction' }).format(items);
}

function dayClause(model: RuleModel, start: Date): string | null {
  if (model.freq === 'WEEKLY' && model.byday.length > 0) return listOf(model.byday.map(weekdayName));
  if (model.freq !== 'MONTHLY') return null;
  if (model.byday.length === 0) return translate('rep_on_day', { n: model.bymonthday || start.getDate() });
  const nth = NTH_DAY.exec(model.byday[0]!);
  if (!nth) return null;
  return translate('rep_on_nth', { ord: ordinalLabel(Number(nth[1])), day: weekdayName(nth[2]!) });
}

function untilText(until: string): string {
  const date = parseLocal(`${until}T12:00:00`);
  // A stored UNTIL too short to hold a date reads as no date; it is shown as written.
  if (Number.isNaN(date.getTime())) return until;
  return formatDate(date, { day: 'numeric', month: 'short', year: 'numeric' });
}

/**
 * The summary of a rule for an event that starts on `start`: the frequency, the days (weekly and
 * monthly rules) and the end. A text that is not a readable rule gives "Does not repeat".
 */
export function describeRule(text: string | null | undefined, start: Date): string {
  const model = parseRule(text);
  if (!model) return translate('rep_none');
  const unit = UNITS[model.freq];
  const parts = [
    model.interval > 1 ? translatePlural(`rep_every_${unit}`, model.interval) : translate(`rep_each_${unit}`),
  ];
  const days = dayClause(model, start);
  if (days !== null) parts.push(days);
  if (model.end === 'count') parts.push(translatePlural('rep_times', model.count));
  if (model.end === 'until' && model.until) parts.push(translate('rep_until', { date: untilText(model.until) }));
  return parts.join(SEP);
}

function isPlainDay(day: string): boolean {
  return (WEEKDAY_CODES as readonly string[]).includes(day);
}

/** Whether `describeRule` says everything a model holds, so that no part of the rule goes unmentioned. */
function fullyDescribed(model: RuleModel): boolean {
  if (model.extra.length > 0) return false;
  if (model.end === 'until' && model.until && !ISO_DATE.test(model.until)) return false;
  if (model.freq === 'WEEKLY') return model.bymonthday === null && model.byday.every(isPlainDay);
  if (model.freq === 'MONTHLY') {
    if (model.byday.length === 0) return true;
    const nth = model.byday.length === 1 ? NTH_DAY.exec(model.byday[0]!) : null;
    return nth !== null && hasOrdinalLabel(Number(nth[1])) && isPlainDay(nth[2]!) && model.bymonthday === null;
  }
  return model.byday.length === 0 && model.bymonthday === null;
}

/**
 * The summary shown beside the repeat choice: `describeRule` where it tells the whole rule, else the
 * rule text itself, so that a rule the editor cannot show (FREQ=HOURLY, BYSETPOS, several month days)
 * is never passed off as a simpler one.
 */
export function repeatSummary(text: string | null | undefined, start: Date): string {
  const model = parseRule(text);
  if (text && (!model || !fullyDescribed(model))) return text.replace(/^rrule:/i, '');
  return describeRule(text, start);
}
