// Previews of calendar data are shown one after another: while one is on screen the others wait in
// line, in the order they came (several files opened at once or in quick succession, a sibling
// application's import). The line is bounded, as the native half keeps the events' objects of each
// preview until it ends; what passes the bound is told to the person and freed at once.

import { api } from '../app/api';
import { appStore } from '../app/store.svelte';
import type { ImportPreviewRequest } from '../app/types';
import { translate } from '../i18n';
import { showToast, toastStore } from '../kit/toasts.svelte';

/** The most previews waiting behind the one on screen. With it, as many as the native half keeps. */
export const MAX_WAITING_PREVIEWS = 9;

/** The native half no longer needs a preview's objects; a failure is logged. */
function endPreview(request: ImportPreviewRequest): void {
  if (request.previewId !== null) api.importEnd(request.previewId).catch((error: unknown) => console.error('import_end:', error));
}

/** Says that a file was not opened because too many previews wait: once while the notice is on screen,
 *  however many files a start brought past the bound. */
export function tellQueueFull(): void {
  const text = translate('import_queue_full');
  if (!toastStore.items.some((toast) => toast.text === text)) showToast(text, { ms: 10_000 });
}

/**
 * Shows a preview, or lines it up behind the one on screen. Past the bound it is not shown: the person
 * is told and its objects are freed. Returns whether it was taken.
 */
export function offerPreview(request: ImportPreviewRequest): boolean {
  if (appStore.importPreview === null) {
    appStore.importPreview = request;
    return true;
  }
  if (appStore.importQueue.length >= MAX_WAITING_PREVIEWS) {
    endPreview(request);
    tellQueueFull();
    return false;
  }
  appStore.importQueue = [...appStore.importQueue, request];
  return true;
}

/** The preview on screen ends (closed or its events added): the next in line takes its place. */
export function closePreview(): void {
  const [next, ...rest] = appStore.importQueue;
  appStore.importQueue = rest;
  appStore.importPreview = next ?? null;
}
