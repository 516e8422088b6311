// The invitations view's "Import .ics": the system's file dialog, then the file's contents shown for
// what they are (events to preview, an invitation, a cancellation or a reply).

import { reloadInvites } from '../app/actions';
import { api, splitError } from '../app/api';
import { importFailureText } from '../app/requests';
import type { PickReq } from '../app/types';
import { translate } from '../i18n';
import { showToast } from '../kit/toasts.svelte';
import { offerPreview } from './previewQueue';

/** The file dialog's request: one iCalendar file, starting in the documents folder. */
export function icsPickRequest(): PickReq {
  return { kind: 'open', purpose: 'documents', title: translate('import_ics'), filterName: 'iCalendar', extensions: ['ics', 'ical'] };
}

/**
 * Asks for a file and imports it. Events open the import preview (or wait behind the one open); an invitation calls `showPending`
 * (the view turns to its pending tab) and reloads the invitations; a cancellation or a reply is told in
 * a toast. A failing dialog counts as no choice; a file too big to preview says so, any other failure to
 * read the file says it is no calendar.
 */
export async function importIcsFile(showPending: () => void): Promise<void> {
  let paths: string[];
  try {
    paths = await api.pick(icsPickRequest());
  } catch (error) {
    console.error('pick_paths:', error);
    return;
  }
  const path = paths[0];
  if (!path) return;
  let outcome: Awaited<ReturnType<typeof api.importFile>>;
  try {
    outcome = await api.importFile(path);
  } catch (error) {
    console.error('import_ics_file:', error);
    showToast(importFailureText(splitError(error)[0]));
    return;
  }
  switch (outcome.kind) {
    case 'events':
      offerPreview({ drafts: outcome.events, previewId: outcome.previewId });
      break;
    case 'invite':
      showPending();
      await reloadInvites();
      break;
    case 'cancel':
      showToast(translate('import_cancelled'));
      break;
    default:
      showToast(translate('import_reply'));
  }
}
