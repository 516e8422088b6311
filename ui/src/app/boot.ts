// Start-up of the interface: the boot sequence, the minute clock and the listeners of the native half's
// events. An event that arrives while the boot still runs is handled at once.

import { applyPlatform } from '../kit/theme';
import { showToast } from '../kit/toasts.svelte';
import { listen, onResized, type Unlisten } from '../lib/bridge';
import { applySettings, isPeriodView, reloadAccounts, reloadAll } from './actions';
import { api } from './api';
import { clockNow, setFakeNow } from './clock';
import { startOfDay } from './dates';
import { noticeSyncReports, noticeUpdate, noticeVault, refreshMaximized, shellState } from './notices.svelte';
import { openDeepLink, showImportFailure, showImportOutcome, takeLinkRequest } from './requests';
import { appStore } from './store.svelte';
import type { DueReminder, ImportOutcome, SyncReport, UiSettings, UpdateState } from './types';

function logDropped(what: string): (error: unknown) => void {
  return (error) => console.error(`${what}:`, error);
}

/**
 * The boot sequence. A failure of `app_info`, `settings_get`, `accounts` or `ui_ready` ends it at that
 * step (logged); the failures of the linked applications, the update state and the maximised query are
 * absorbed.
 */
export async function boot(): Promise<void> {
  const info = await api.appInfo();
  appStore.info = info;
  // The calendar could not open (its disk is full): the page only says so, and the window shows.
  if (info.startFailure) {
    applyPlatform(info.platform);
    await api.ready();
    return;
  }
  if (info.vaultLocked) {
    shellState.vaultLocked = true;
    shellState.vaultCause = info.vaultLock;
  }
  setFakeNow(info.fakeNow);
  appStore.now = clockNow();
  appStore.cursor = startOfDay(clockNow());
  applyPlatform(info.platform);

  applySettings(await api.settings());
  const defaultView = appStore.settings.defaultView;
  appStore.view = isPeriodView(defaultView) ? defaultView : 'week';

  await reloadAll();
  appStore.linkApps = await api.linkApps().catch((error: unknown) => {
    console.error('link_apps:', error);
    return [];
  });
  api
    .updateState()
    .then((answer) => {
      appStore.update = answer.state;
    })
    .catch(logDropped('update_state'));
  appStore.ready = true;

  // The native half shows the window now and hands over queued deep links and the process arguments.
  await api.ready();
  await refreshMaximized();
  const pending = await api.linkPending().catch((error: unknown) => {
    console.error('link_pending:', error);
    return [];
  });
  for (const request of pending) takeLinkRequest(request.id).catch(logDropped('link_take'));
}

const CLOCK_MS = 30_000;

/** Registers one listener; a shell that cannot listen is logged and leaves that event unheard. */
function tryListen(stops: Unlisten[], register: () => Unlisten, what: string): void {
  try {
    stops.push(register());
  } catch (error) {
    console.error(`listen ${what}:`, error);
  }
}

function on<T>(stops: Unlisten[], event: string, handler: (payload: T) => void): void {
  tryListen(stops, () => listen<T>(event, handler), event);
}

/** Registers the listeners of the native half's events and of the window's resize. */
function registerListeners(stops: Unlisten[]): void {
  on(stops, 'changed', () => {
    reloadAll().catch(logDropped('accounts'));
  });
  on<{ locked: boolean }>(stops, 'vault', (p) => noticeVault(p.locked === true));
  on<{ state: string; reports?: SyncReport[] }>(stops, 'sync', (p) => {
    appStore.syncing = p.state === 'running';
    if (p.state !== 'idle') return;
    reloadAccounts()
      .catch(logDropped('accounts'))
      .finally(() => noticeSyncReports(p.reports ?? []));
  });
  on<{ id: string }>(stops, 'link', (p) => {
    takeLinkRequest(p.id).catch(logDropped('link_take'));
  });
  on<{ link: string; day: string | null }>(stops, 'open-link', (p) => void openDeepLink(p.link, p.day));
  // A file given to the program comes with its outcome, or with the reason it was refused.
  on<{ preview?: ImportOutcome; error?: string }>(stops, 'import', (p) =>
    p.error ? showImportFailure(p.error) : showImportOutcome(p.preview),
  );
  on<UiSettings>(stops, 'settings', (settings) => applySettings(settings));
  on<UpdateState>(stops, 'update', (state) => noticeUpdate(state));
  on<DueReminder>(stops, 'reminder', (reminder) => showToast(reminder.summary, { ms: 10_000 }));
  tryListen(stops, () => onResized(() => void refreshMaximized()), 'resize');
}

/**
 * Starts the shell: the boot sequence (not waited for), the 30-second clock and the listeners. Returns
 * the function that stops the clock and removes every listener.
 */
export function startShell(): () => void {
  boot().catch(logDropped('arranque'));
  const clock = setInterval(() => {
    appStore.now = clockNow();
  }, CLOCK_MS);
  const stops: Unlisten[] = [];
  registerListeners(stops);
  return () => {
    clearInterval(clock);
    for (const stop of stops) stop();
  };
}
