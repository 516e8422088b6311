// State of the shell itself that no view reads: the vault notice, the window's maximised flag for the
// title bar, and the update notice's memory. Also the title bar's sync action.

import { translate } from '../i18n';
import { showToast } from '../kit/toasts.svelte';
import { isMaximized } from '../lib/bridge';
import { reloadAccounts, reloadAll, setView } from './actions';
import { api, errorText } from './api';
import { appStore } from './store.svelte';
import type { UpdateState } from './types';

export interface ShellState {
  /** The vault notice stands above the header. */
  vaultLocked: boolean;
  /** A vault retry is running; its button is disabled. */
  vaultRetrying: boolean;
  /** The window is maximised (the title bar shows restore instead of maximise). */
  maximized: boolean;
  /** The text in the title bar's search box. */
  search: string;
}

function initialShellState(): ShellState {
  return { vaultLocked: false, vaultRetrying: false, maximized: false, search: '' };
}

export const shellState: ShellState = $state(initialShellState());

let lastNoticedVersion: string | null = null;

/** Forgets what this run noticed; for tests. */
export function resetNotices(): void {
  Object.assign(shellState, initialShellState());
  lastNoticedVersion = null;
}

const UPDATE_TOAST_MS = 12_000;

/** An `update` event: the state is kept, and a newly available version is announced once per run, never
 *  while the settings view (which shows it) is open. */
export function noticeUpdate(state: UpdateState): void {
  appStore.update = state;
  if (state.state !== 'available' || state.version === lastNoticedVersion || appStore.view === 'settings') return;
  lastNoticedVersion = state.version;
  showToast(translate('upd_toast', { v: state.version }), {
    ms: UPDATE_TOAST_MS,
    action: { label: translate('upd_see'), run: () => setView('settings') },
  });
}

/** A `vault` event: the notice follows the lock; once open, the accounts' status is reloaded. */
export function noticeVault(locked: boolean): void {
  shellState.vaultLocked = locked;
  if (!locked) reloadAccounts().catch((error: unknown) => console.error('accounts:', error));
}

/** The notice's Retry button: asks the native half to open the vault again. */
export async function retryVault(): Promise<void> {
  if (shellState.vaultRetrying) return;
  shellState.vaultRetrying = true;
  try {
    const stillLocked = await api.vaultRetry();
    shellState.vaultLocked = stillLocked;
    if (stillLocked) showToast(translate('vault_still_locked'));
  } catch (error) {
    showToast(errorText(error));
  } finally {
    shellState.vaultRetrying = false;
  }
}

/** The title bar's sync button: syncs every account, then reloads whatever the sync brought. */
export async function syncNow(): Promise<void> {
  appStore.syncing = true;
  try {
    await api.syncNow(null);
  } catch (error) {
    console.error('sync_now:', error);
  } finally {
    appStore.syncing = false;
  }
  await reloadAll().catch((error: unknown) => console.error('accounts:', error));
}

/** Reads the window's maximised state again; a failed query counts as not maximised. */
export async function refreshMaximized(): Promise<void> {
  shellState.maximized = await isMaximized().catch((error: unknown) => {
    console.error('isMaximized:', error);
    return false;
  });
}

/** An entry of the application rail: asks the link to bring that sibling application forward. */
export function openSiblingApp(app: string): void {
  api.linkOpen(app).catch((error: unknown) => showToast(errorText(error)));
}
