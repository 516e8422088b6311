// The repeat section's state: how a stored rule opens (a preset or the custom panel) and which rule text
// a save writes.

import { repeatPresets, type RepeatChoice } from './presets';
import { buildRule, defaultRuleModel, parseRule, weekdayCode, type RuleModel } from './rule';

export interface RepeatState {
  choice: RepeatChoice;
  model: RuleModel;
  /** The rule text the event was opened with, null when it did not repeat. */
  stored: string | null;
  /** Whether the person has changed the choice or a control of the custom panel. */
  touched: boolean;
}

/**
 * How an event's rule opens for a start date: "none" without a rule, a preset whose rule text is the
 * stored one exactly, else "custom" with the rule read into the model (the default weekly model on the
 * start's weekday when the rule cannot be read).
 */
export function openRepeat(stored: string | null | undefined, start: Date): RepeatState {
  const rule = stored || null;
  const preset = rule === null ? undefined : repeatPresets(start).find((p) => p.rule === rule);
  const model = parseRule(rule) ?? { ...defaultRuleModel(), byday: [weekdayCode(start)] };
  return { choice: rule === null ? 'none' : (preset?.id ?? 'custom'), model, stored: rule, touched: false };
}

/**
 * The rule text a save writes for the current start date: null for "none", the preset's rule for a
 * preset (so a weekly preset follows a moved start), and for "custom" the model written by `buildRule`
 * once the person has changed something. Until then a custom rule is saved exactly as it was stored,
 * so that a rule the panel cannot hold (FREQ=HOURLY), an UNTIL time or a WKST survives an edit of the
 * title.
 */
export function ruleToSave(state: RepeatState, start: Date): string | null {
  if (state.choice === 'custom') return state.touched ? buildRule(state.model) : state.stored;
  return repeatPresets(start).find((p) => p.id === state.choice)?.rule ?? null;
}
