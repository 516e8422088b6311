// The repeat section of the event editor.
//
// Place one `RepeatRow` in the editor where the repeat row goes (it draws the whole row, its
// `arrow_sync` icon included, and the custom panel beneath it):
//
//   <RepeatRow bind:rrule={draft.rrule} start={startDate} disabled={readonly || seriesLimited}
//              dateField={DateField} />
//
//   rrule      bindable; read once when the row is created (the event's rule, without "RRULE:", or null)
//              and from then on kept at the rule text a save should write: null for "Does not repeat",
//              the preset's rule for the current start date, the custom panel's rule once the person
//              has changed a repeat control, and until then the stored text exactly as it came.
//   start      the current start date as YYYY-MM-DD; the presets and the panel's month options follow it.
//   disabled   disables the choice and every field of the panel (read-only event, or a series whose rule
//              cannot be changed here).
//   dateField  a component with the props { value (bindable YYYY-MM-DD), disabled, label } for the last
//              date of a custom rule; without one a plain date input stands in.
//
// The functions below take local `Date`s; `describeRule` and `repeatSummary` are for any place that
// shows a rule in words.

export { default as RepeatRow } from './RepeatRow.svelte';
export { default as CustomPanel } from './CustomPanel.svelte';
export type { DateFieldProps } from './types';
export {
  RULE_FREQS,
  WEEKDAY_CODES,
  buildRule,
  defaultRuleModel,
  parseRule,
  weekdayCode,
  wholeInRange,
  type RuleEnd,
  type RuleFreq,
  type RuleModel,
  type WeekdayCode,
} from './rule';
export {
  ordinalLabel,
  repeatPresets,
  weekdayName,
  weekdayOrdinal,
  type PresetId,
  type RepeatChoice,
  type RepeatPreset,
} from './presets';
export { describeRule, repeatSummary } from './describe';
export { openRepeat, ruleToSave, type RepeatState } from './repeat';
