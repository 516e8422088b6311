// What arrives from outside the interface: requests of sibling applications, analysed iCalendar files,
// zeltocal:// deep links, and a result picked in the search popup.

import { translate } from '../i18n';
import { showToast } from '../kit/toasts.svelte';
import {
  defaultEnd,
  goToDate,
  isPeriodView,
  newEventRequest,
  nextWholeHour,
  openEditor,
  openEventEditor,
  openNewEvent,
  reloadInvites,
  setView,
} from './actions';
import { api } from './api';
import { parseLocal } from './dates';
import { shellState } from './notices.svelte';
import { appStore } from './store.svelte';
import type { Attendee, EditorRequest, ImportOutcome, Instance, LinkProposal, ViewName } from './types';
import { wallClockIn } from './zones';
import { offerPreview, tellQueueFull } from '../import/previewQueue';

/** A proposal's time: a local date for an all-day proposal, else an instant with its offset. Nothing for
 *  a missing or unreadable text. */
function proposalTime(text: unknown, allDay: boolean): Date | undefined {
  if (typeof text !== 'string' || text === '') return undefined;
  const d = allDay ? parseLocal(text) : new Date(text);
  return Number.isNaN(d.getTime()) ? undefined : d;
}

/** The editor request for a sibling application's event proposal. */
export function proposalRequest(p: LinkProposal, fromApp: string, verified: boolean): EditorRequest {
  const allDay = p.all_day === true;
  const start = proposalTime(p.start, allDay);
  const end = start ? proposalTime(p.end, allDay) : undefined;
  const request = newEventRequest(start, end, allDay);
  const draft = request.draft;
  draft.tzid = typeof p.tzid === 'string' ? p.tzid : null;
  if (!allDay && draft.tzid !== null) {
    // The draft's times are read on the wall clock of the zone it names, so the proposal's instants are
    // written there.
    const first = start ?? nextWholeHour();
    draft.start = wallClockIn(first, draft.tzid);
    draft.end = wallClockIn(end ?? defaultEnd(first), draft.tzid);
  }
  draft.summary = typeof p.title === 'string' ? p.title : '';
  draft.location = typeof p.location === 'string' ? p.location : '';
  draft.description = [p.description, p.url].filter((part) => typeof part === 'string' && part !== '').join('\n\n');
  draft.attendees = (Array.isArray(p.attendees) ? p.attendees : [])
    .filter((a) => typeof a?.email === 'string')
    .map((a): Attendee => ({
      email: a.email,
      name: typeof a.name === 'string' ? a.name : '',
      partstat: 'needs-action',
      role: 'REQ-PARTICIPANT',
      rsvp: true,
    }));
  request.fromApp = fromApp;
  request.unverified = !verified;
  return request;
}

/** Takes a queued request of a sibling application and opens what it asks for. Nothing happens when it
 *  is gone; a failure passes on. */
export async function takeLinkRequest(id: string): Promise<void> {
  const request = await api.linkTake(id);
  if (!request) return;
  if (request.kind === 'create') {
    openEditor(proposalRequest(request.payload ?? {}, request.fromApp, request.verified));
  } else if (request.kind === 'import') {
    // A preview the native half could not keep, as too many wait, comes as its failure's code.
    if (request.error) showImportFailure(request.error);
    else showImportOutcome(request.preview, request.fromApp);
  }
}

/** Shows what reading iCalendar data found: an invitation, events to preview (after those already
 *  waiting), or a cancellation. */
export function showImportOutcome(outcome: ImportOutcome | null | undefined, fromApp?: string): void {
  if (!outcome) return;
  if (outcome.kind === 'invite') {
    setView('invites');
    void reloadInvites();
  } else if (outcome.kind === 'events' && outcome.events.length > 0) {
    offerPreview({ drafts: outcome.events, previewId: outcome.previewId, from: fromApp });
  } else if (outcome.kind === 'cancel') {
    showToast(translate('import_cancelled'));
    void reloadInvites();
  }
}

/** What the person is told of a failed import, by the failure's code: a document too big to preview
 *  ("too_big", over the size or the number of events the native half takes) says so, and so does one
 *  refused while too many previews wait ("too_many"); any other failure says it is no calendar. */
export function importFailureText(code: string): string {
  if (code === 'too_big') return translate('import_too_big');
  if (code === 'too_many') return translate('import_queue_full');
  return translate('err_not_calendar');
}

/** Tells the person of a failed import by its code; the notice that too many previews wait is shown once
 *  while it is on screen, however many files came past the bound. */
export function showImportFailure(code: string): void {
  if (code === 'too_many') tellQueueFull();
  else showToast(importFailureText(code));
}

const DAY_TEXT = /^\d{4}-\d{2}-\d{2}$/;

/** The view to land in for an event found from outside: month and agenda stay, the rest shows its week. */
function viewForFoundEvent(): ViewName {
  return appStore.view === 'month' || appStore.view === 'agenda' ? appStore.view : 'week';
}

/** The UID of a "zeltocal://event/<percent-encoded UID>" link, or null when it has none. */
export function eventLinkUid(link: string): string | null {
  const rest = link.startsWith('zeltocal://') ? link.slice('zeltocal://'.length) : link;
  try {
    const path = new URL(rest, 'http://link.invalid/').pathname;
    return decodeURIComponent(path.replace('/event/', '').replace(/^\//, ''));
  } catch {
    return null;
  }
}

const OPEN_FOUND_EVENT_DELAY_MS = 250;

/** Follows a zeltocal:// link: a new event, a day, or an event by its UID. A link that matches nothing
 *  does nothing. */
export async function openDeepLink(link: string, day: string | null | undefined): Promise<void> {
  if (link.startsWith('zeltocal://new')) {
    openNewEvent();
    return;
  }
  if (link.startsWith('zeltocal://day')) {
    if (typeof day !== 'string' || !DAY_TEXT.test(day)) return;
    const view = isPeriodView(appStore.view)
      ? appStore.view
      : isPeriodView(appStore.settings.defaultView)
        ? appStore.settings.defaultView
        : 'week';
    goToDate(parseLocal(day), view);
    return;
  }
  try {
    const uid = eventLinkUid(link);
    if (!uid) return;
    const found = (await api.search(uid)).find((result) => result.uid === uid);
    if (!found) return;
    goToDate(new Date(found.start), viewForFoundEvent());
    setTimeout(() => {
      openEventEditor(found).catch((error: unknown) => console.error('detail:', error));
    }, OPEN_FOUND_EVENT_DELAY_MS);
  } catch (error) {
    console.error('search (enlace):', error);
  }
}

const OPEN_PICKED_EVENT_DELAY_MS = 200;

/** A result chosen in the search popup: the search box empties and lets go of the focus, the view moves
 *  to the result and its editor opens shortly after. */
export function pickSearchResult(result: Pick<Instance, 'objectId' | 'recurrenceId' | 'start'>): void {
  shellState.search = '';
  if (document.activeElement instanceof HTMLElement) document.activeElement.blur();
  goToDate(new Date(result.start), viewForFoundEvent());
  setTimeout(() => {
    openEventEditor(result).catch((error: unknown) => console.error('detail:', error));
  }, OPEN_PICKED_EVENT_DELAY_MS);
}
