// State of the shell itself that no view reads: the vault notice and why the vault is locked, the
// window's maximised flag for the title bar, and the update notice's memory. Also the title bar's sync
// action.

import { translate } from '../i18n';
import { showToast } from '../kit/toasts.svelte';
import { isMaximized } from '../lib/bridge';
import { openTrash, reloadAccounts, reloadAll, setView } from './actions';
import { api, errorText } from './api';
import { accountById } from './lookups';
import { appStore } from './store.svelte';
import { syncFailures, syncNotes, type ToldLists } from './syncNotes';
import type { SyncReport, UpdateState, VaultLockCause } from './types';

export interface ShellState {
  /** The vault notice stands above the header. */
  vaultLocked: boolean;
  /** Why the vault is locked, as the native half last said; null when it did not say. */
  vaultCause: VaultLockCause | null;
  /** A vault retry is running; its button is disabled. */
  vaultRetrying: boolean;
  /** The window is maximised (the title bar shows restore instead of maximise). */
  maximized: boolean;
  /** The text in the title bar's search box. */
  search: string;
}

function initialShellState(): ShellState {
  return { vaultLocked: false, vaultCause: null, vaultRetrying: false, maximized: false, search: '' };
}

export const shellState: ShellState = $state(initialShellState());

let lastNoticedVersion: string | null = null;
let toldLists: ToldLists = new Map();

/** Forgets what this run noticed; for tests. */
export function resetNotices(): void {
  Object.assign(shellState, initialShellState());
  lastNoticedVersion = null;
  toldLists = new Map();
}

const SYNC_NOTE_MS = 12_000;

/**
 * Tells the person what a sync took back into the trash, left out or could not reach (each account's
 * lists once until they change), and keeps each account's failing calendars for its status line.
 */
export function noticeSyncReports(reports: readonly SyncReport[]): void {
  if (reports.length === 0) return;
  appStore.syncFailures = { ...appStore.syncFailures, ...syncFailures(reports) };
  const nameOf = (id: string): string => {
    const account = accountById(id);
    return account ? account.name || account.email : id;
  };
  for (const note of syncNotes(reports, nameOf, toldLists)) {
    const action = note.trash ? { label: translate('open_trash'), run: openTrash } : undefined;
    showToast(note.text, { action, ms: SYNC_NOTE_MS });
  }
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

/** The vault notice's text: which key or file could not be read and what the person can do, or that the
 *  keyring does not answer (also for a cause this interface does not know). */
export function vaultNoticeText(cause: VaultLockCause | null, dataDir: string): string {
  switch (cause) {
    case 'key-file':
      return translate('vault_key_file', { dir: dataDir });
    case 'keyring-key':
      return translate('vault_keyring_key', { dir: dataDir });
    case 'vault-file':
      return translate('vault_file_unreadable', { dir: dataDir });
    case 'busy':
      return translate('vault_busy');
    default:
      return translate('vault_locked');
  }
}

/** A `vault` event: the notice follows the lock; once open, the accounts' status is reloaded. */
export function noticeVault(locked: boolean): void {
  shellState.vaultLocked = locked;
  if (!locked) {
    shellState.vaultCause = null;
    reloadAccounts().catch((error: unknown) => console.error('accounts:', error));
  }
}

/** Asks the native half again why the vault is locked; a failure keeps the cause it gave before. */
async function refreshVaultCause(): Promise<void> {
  try {
    const info = await api.appInfo();
    if (info.vaultLock) shellState.vaultCause = info.vaultLock;
  } catch (error) {
    console.error('app_info:', error);
  }
}

/** The notice's Retry button: asks the native half to open the vault again; still locked, the notice
 *  takes the cause as it is now. */
export async function retryVault(): Promise<void> {
  if (shellState.vaultRetrying) return;
  shellState.vaultRetrying = true;
  try {
    const stillLocked = await api.vaultRetry();
    shellState.vaultLocked = stillLocked;
    if (stillLocked) {
      await refreshVaultCause();
      const keyring = shellState.vaultCause === null || shellState.vaultCause === 'keyring';
      showToast(translate(keyring ? 'vault_still_locked' : 'vault_still_closed'));
    } else {
      shellState.vaultCause = null;
    }
  } catch (error) {
    showToast(errorText(error));
  } finally {
    shellState.vaultRetrying = false;
  }
}

/** The title bar's sync button: syncs every account, then reloads whatever the sync brought. */
export async function syncNow(): Promise<void> {
  appStore.syncing = true;
  let reports: SyncReport[] = [];
  try {
    reports = await api.syncNow(null);
  } catch (error) {
    console.error('sync_now:', error);
  } finally {
    appStore.syncing = false;
  }
  await reloadAll().catch((error: unknown) => console.error('accounts:', error));
  noticeSyncReports(reports);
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
