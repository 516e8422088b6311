// The store actions that the views call to navigate, reload and open the editor. They are the only code
// that writes the loaded lists and the navigation fields of `appStore`.

import { tick } from 'svelte';
import { translate, applyLocaleSettings } from '../i18n';
import { applyReduceMotion, applyTheme } from '../kit/theme';
import { showToast } from '../kit/toasts.svelte';
import { api } from './api';
import { changeErrorText } from './errors';
import { clockNow } from './clock';
import { addDays, addMonths, localIso, startOfDay, startOfMonth, startOfWeek } from './dates';
import { appStore } from './store.svelte';
import type { EditorRequest, EventDraft, Instance, Scope, UiSettings, ViewName, When } from './types';
import { wallClockIn } from './zones';

/** The views with a period: they have the period controls and step with the arrow keys. */
export const PERIOD_VIEWS: readonly ViewName[] = ['day', 'week', 'month', 'agenda'];

export function isPeriodView(view: unknown): view is ViewName {
  return PERIOD_VIEWS.includes(view as ViewName);
}

/** The [from, to) range of local dates that a view shows around `cursor`. */
export function visibleRange(view: string = appStore.view, cursor: Date = appStore.cursor): [Date, Date] {
  let from: Date;
  let days: number;
  switch (view) {
    case 'week':
      // The work week runs Monday to Friday whatever the first day of the week; a new installation has
      // no `workWeek` key and shows it.
      if (appStore.settings.workWeek === false) {
        from = startOfWeek(cursor, appStore.weekStart);
        days = 7;
      } else {
        from = startOfWeek(cursor, 1);
        days = 5;
      }
      break;
    case 'month':
      from = startOfWeek(startOfMonth(cursor), appStore.weekStart);
      days = 42;
      break;
    case 'agenda':
      from = startOfDay(cursor);
      days = 30;
      break;
    default:
      from = startOfDay(cursor);
      days = 1;
  }
  return [from, addDays(from, days)];
}

let instancesRequest = 0;

/** Loads the occurrences of the visible range (of the week for the views without a period). Only the
 *  answer to the latest call is kept; a failure is logged and the old list stays. */
export async function reloadInstances(): Promise<void> {
  const request = ++instancesRequest;
  const [from, to] = isPeriodView(appStore.view) ? visibleRange() : visibleRange('week');
  try {
    const list = await api.instances(from, to);
    if (request === instancesRequest) {
      appStore.instances = list;
      // Read back by the render benchmark: the moment the answer reached the store (only the latest is
      // kept, so the page's timeline does not grow with every reload).
      performance.clearMarks('zc-instances');
      performance.mark('zc-instances');
    }
  } catch (error) {
    console.error('instances:', error);
  }
}

/** Loads accounts, calendars, the default calendar and the user's addresses; a failure passes on. */
export async function reloadAccounts(): Promise<void> {
  const answer = await api.accounts();
  appStore.accounts = answer.accounts;
  appStore.calendars = answer.calendars;
  appStore.defaultCalendar = answer.defaultCalendar;
  appStore.myEmails = answer.myEmails;
}

/** Loads every invitation, answered ones included; a failure is logged and the old list stays. */
export async function reloadInvites(): Promise<void> {
  try {
    appStore.invites = await api.invitations(true);
  } catch (error) {
    console.error('invitations:', error);
  }
}

/** The three reloads at once; completes when all three have, and fails when the accounts failed. */
export async function reloadAll(): Promise<void> {
  const [accounts] = await Promise.allSettled([reloadAccounts(), reloadInstances(), reloadInvites()]);
  if (accounts.status === 'rejected') throw accounts.reason;
}

/** Invitations still waiting for an answer. */
export function pendingInviteCount(): number {
  return appStore.invites.filter((invite) => invite.state === 'pending' && !invite.cancelled).length;
}

/** Takes a settings object into use: language, clock format, first weekday, theme and reduced motion. */
export function applySettings(settings: UiSettings): void {
  appStore.settings = settings;
  const applied = applyLocaleSettings(settings, appStore.info?.systemLangs ?? []);
  appStore.weekStart = applied.weekStart;
  if (applied.uiLangPatch !== null) {
    // The native update loop picks release notes in this language; the settings event this causes
    // finds the language equal and writes nothing more.
    api.setSettings({ uiLang: applied.uiLangPatch }).catch((error: unknown) => {
      console.error('settings_set (uiLang):', error);
    });
  }
  applyTheme(settings.theme);
  applyReduceMotion(settings.reduceMotion);
}

function navigated(): void {
  appStore.selected = null;
  void reloadInstances();
}

/** Shows another view; nothing when it is already shown. */
export function setView(view: ViewName): void {
  if (appStore.view === view) return;
  appStore.view = view;
  navigated();
}

/** Shows the trash: the settings view, scrolled to its trash section once it is drawn. */
export async function openTrash(): Promise<void> {
  setView('settings');
  await tick();
  document.getElementById('trash')?.scrollIntoView({ block: 'start' });
}

/** Moves one period back (-1) or forward (1); the month view lands on the first of the month. */
export function stepView(direction: -1 | 1): void {
  const cursor = appStore.cursor;
  switch (appStore.view) {
    case 'day':
      appStore.cursor = addDays(cursor, direction);
      break;
    case 'week':
      appStore.cursor = addDays(cursor, 7 * direction);
      break;
    case 'month':
      appStore.cursor = addMonths(startOfMonth(cursor), direction);
      break;
    default:
      appStore.cursor = addDays(cursor, 30 * direction);
  }
  navigated();
}

/** Back to today; an open popover stays. */
export function goToday(): void {
  appStore.cursor = startOfDay(clockNow());
  void reloadInstances();
}

/** Moves to the day of `date`, and to `view` when one is given. */
export function goToDate(date: Date, view?: ViewName): void {
  appStore.cursor = startOfDay(date);
  if (view !== undefined) appStore.view = view;
  navigated();
}

function numberSetting(value: unknown, fallback: number): number {
  const n = value === undefined || value === null ? NaN : Number(value);
  return Number.isFinite(n) ? n : fallback;
}

/** The end of a timed event that starts at `start` and lasts the default duration. */
export function defaultEnd(start: Date): Date {
  return new Date(start.getTime() + numberSetting(appStore.settings.defaultDuration, 60) * 60_000);
}

/**
 * A new draft in the default calendar with the default reminder. Without an end a timed draft lasts the
 * default duration; an all-day draft always ends on its first day (its end is the inclusive last day).
 */
export function newDraft(start: Date, end?: Date, allDay = false): EventDraft {
  const alarm = numberSetting(appStore.settings.defaultAlarm, 10);
  const last = allDay ? start : (end ?? defaultEnd(start));
  return {
    calendarId: appStore.defaultCalendar,
    summary: '',
    location: '',
    description: '',
    allDay,
    start: localIso(start),
    end: localIso(last),
    tzid: null,
    rrule: null,
    alarms: alarm >= 0 ? [alarm] : [],
    attendees: [],
    free: false,
  };
}

/** The cursor's date at the next whole hour of now (midnight of the next day from 23:00 on). */
export function nextWholeHour(): Date {
  const now = clockNow();
  const c = appStore.cursor;
  return new Date(c.getFullYear(), c.getMonth(), c.getDate(), now.getHours() + 1, 0, 0, 0);
}

/** The editor request for a new event; `start` defaults to the next whole hour on the cursor's date. */
export function newEventRequest(start?: Date, end?: Date, allDay = false): EditorRequest {
  return { mode: 'new', draft: newDraft(start ?? nextWholeHour(), end, allDay) };
}

/** Opens the editor on `request`, closing the popover, and refreshes the calendars it offers. */
export function openEditor(request: EditorRequest): void {
  appStore.selected = null;
  appStore.editor = request;
  if (request.mode === 'new') {
    reloadAccounts().catch((error: unknown) => console.error('accounts:', error));
  }
}

/** Opens the editor on a new event. */
export function openNewEvent(start?: Date, end?: Date, allDay = false): void {
  openEditor(newEventRequest(start, end, allDay));
}

/** What the shell reads of an occurrence (a search result is read the same way). */
export type InstanceRef = Pick<Instance, 'objectId' | 'recurrenceId'>;

/** Opens the editor on an existing event; a failure of `detail` passes on and nothing opens. */
export async function openEventEditor(instance: InstanceRef): Promise<void> {
  const detail = await api.detail(instance.objectId, instance.recurrenceId);
  openEditor({
    mode: 'edit',
    draft: detail.draft,
    objectId: detail.objectId,
    rid: instance.recurrenceId ?? detail.recurrenceId,
    recurring: detail.recurring,
    readonly: detail.readonly,
    seriesLimited: detail.seriesLimited,
  });
}

/**
 * Whether the scope dialog of a moved occurrence may offer "this and following": not for a series kept as
 * several linked objects, which cannot be cut (the editor offers the same). A detail that cannot be read
 * offers it, and the move's own answer then tells.
 */
export async function followingAllowed(inst: Pick<Instance, 'objectId' | 'recurrenceId'>): Promise<boolean> {
  try {
    const detail = await api.detail(inst.objectId, inst.recurrenceId);
    return !detail.seriesLimited;
  } catch (error) {
    console.error('detail:', error);
    return true;
  }
}

/**
 * Saves an occurrence moved or resized in a view. `end` is exclusive: for an all-day occurrence the day
 * after its last day. Reloads and offers the undo; failures pass on.
 */
export async function moveEvent(
  instance: InstanceRef & Pick<Instance, 'allDay'>,
  start: Date,
  end: Date,
  scope: Scope,
): Promise<void> {
  const rid: When | null = instance.recurrenceId;
  const detail = await api.detail(instance.objectId, rid);
  const draft = { ...detail.draft };
  if (instance.allDay) {
    draft.start = localIso(start);
    draft.end = localIso(addDays(end, -1));
  } else {
    draft.start = wallClockIn(start, draft.tzid);
    draft.end = wallClockIn(end, draft.tzid);
  }
  const journal = await api.update(instance.objectId, rid, scope, draft);
  await reloadAll();
  showUndoToast(translate('toast_moved'), journal);
}

/** A 6-second toast whose Undo sends `undo` with the journal id and reloads. */
export function showUndoToast(text: string, journalId: number): void {
  showToast(text, {
    ms: 6_000,
    action: {
      label: translate('undo'),
      run: async () => {
        try {
          await api.undo(journalId);
          await reloadAll();
        } catch (error) {
          console.error('undo:', error);
          showToast(changeErrorText(error));
        }
      },
    },
  });
}
