// The settings view's own state and what its controls do. One model is made each time the view opens,
// so the trash list, the password fields, the removal candidate and the last check time start afresh.
// Shared data (settings, accounts, calendars, the update state) stays in `appStore`.

import { applySettings, reloadAll, reloadInstances } from '../../app/actions';
import { api, errorText } from '../../app/api';
import { appStore } from '../../app/store.svelte';
import { noticeSyncReports } from '../../app/notices.svelte';
import type { SyncReport, TrashItem } from '../../app/types';
import { localeState, translate } from '../../i18n';
import { showToast } from '../../kit/toasts.svelte';
import { syncOutcomeText } from './accounts';
import { RANGE_KEYS, RESTART_KEYS } from './controls';

function logged(what: string): (error: unknown) => void {
  return (error) => console.error(`${what}:`, error);
}

/** Reloads accounts, occurrences and invitations; a failure is logged, the lists stay as they were. */
function reload(): Promise<void> {
  return reloadAll().catch(logged('accounts'));
}

/** Writes one setting and takes the merged settings into use. A refusal is logged: the control keeps
 *  showing the new choice, but nothing is stored or applied. */
export async function changeSetting(key: string, value: unknown): Promise<void> {
  let merged;
  try {
    merged = await api.setSettings({ [key]: value });
  } catch (error) {
    logged('settings_set')(error);
    return;
  }
  applySettings(merged);
  if (RANGE_KEYS.has(key)) void reloadInstances();
  if (RESTART_KEYS.has(key)) showToast(translate('restart_to_apply'));
}

export class SettingsModel {
  /** The trash, newest first as `trash_list` gives it. */
  trash: TrashItem[] = $state([]);
  /** The text typed in each account's password field, by account id. */
  passwords: Record<string, string> = $state({});
  /** The accounts whose sync by hand is running. */
  syncing: Record<string, boolean> = $state({});
  /** The account whose removal waits for its confirmation. */
  removal: string | null = $state(null);
  /** When the last update check ran, in milliseconds; null when unknown. */
  lastCheck: number | null = $state(null);
  /** From pressing Install until the installation fails. */
  installing = $state(false);
  /** The text of the last failed installation; empty when none failed. */
  installError = $state('');

  /** Loads what the view shows besides the store: the trash and the updater's state. */
  async open(): Promise<void> {
    await Promise.all([this.loadTrash(), this.loadUpdateState()]);
  }

  async loadTrash(): Promise<void> {
    try {
      this.trash = await api.trash();
    } catch (error) {
      logged('trash_list')(error);
      this.trash = [];
    }
  }

  /** The updater's state and the time of the last check; a failure leaves both as they were. */
  async loadUpdateState(): Promise<void> {
    try {
      const answer = await api.updateState();
      appStore.update = answer.state;
      this.lastCheck = answer.lastCheck;
    } catch (error) {
      logged('update_state')(error);
    }
  }

  async restore(id: number): Promise<void> {
    let answer: Awaited<ReturnType<typeof api.restore>>;
    try {
      answer = await api.restore(id);
    } catch (error) {
      logged('trash_restore')(error);
      showToast(errorText(error));
      return;
    }
    // An event that is in its calendar as the row holds it is not written again: only the row went.
    if (answer === 'already_there') {
      await this.loadTrash();
      showToast(translate('toast_already_there'));
      return;
    }
    await Promise.all([this.loadTrash(), reload()]);
    showToast(translate('toast_restored'));
  }

  /** Syncs one account by hand; the toast tells of a failed sync. */
  async syncAccount(id: string): Promise<void> {
    if (this.syncing[id]) return;
    this.syncing[id] = true;
    let outcome: string | null;
    let reports: SyncReport[] = [];
    try {
      reports = await api.syncNow(id);
      outcome = syncOutcomeText(reports[0]);
    } catch (error) {
      logged('sync_now')(error);
      outcome = translate('err_other_short');
    } finally {
      this.syncing[id] = false;
    }
    await reload();
    // A change the sync took back is in the trash now: the card shows it at once.
    if (reports.some((report) => report.conflicts > 0)) await this.loadTrash();
    if (outcome !== null) showToast(outcome);
    noticeSyncReports(reports);
  }

  /** Stores the typed password and syncs with it. An empty field stores nothing: an empty password
   *  would replace the stored one. A refusal keeps the typed text and shows nothing. */
  async reconnect(id: string): Promise<void> {
    const password = this.passwords[id] ?? '';
    if (password === '') return;
    let report;
    try {
      report = await api.setPassword(id, password);
    } catch (error) {
      logged('set_password')(error);
      return;
    }
    this.passwords[id] = '';
    await reload();
    showToast(translate(report.error ? 'err_auth_short' : 'toast_reconnected'));
  }

  /** The first press of an account's remove button: that account, and only it, awaits confirmation. */
  askRemoval(id: string): void {
    this.removal = id;
  }

  async confirmRemoval(id: string): Promise<void> {
    this.removal = null;
    try {
      await api.removeAccount(id);
    } catch (error) {
      logged('remove_account')(error);
      showToast(errorText(error));
    }
    await reload();
  }

  /** Shows, hides or recolours a calendar. */
  async updateCalendar(id: string, patch: { enabled: boolean } | { ink: string }): Promise<void> {
    try {
      await api.calendarUpdate(id, patch);
    } catch (error) {
      logged('calendar_update')(error);
    }
    await reload();
  }

  async setDefaultCalendar(id: string): Promise<void> {
    await changeSetting('defaultCalendar', id);
    await reload();
  }

  /** Checks for updates now, in the interface's language. A failed command becomes the failed state. */
  async checkUpdates(): Promise<void> {
    this.installError = '';
    appStore.update = { state: 'checking' };
    try {
      appStore.update = await api.updateCheck(localeState.lang);
    } catch (error) {
      logged('update_check')(error);
      appStore.update = { state: 'failed', error: errorText(error) };
    }
    // The system clock, not the interface's shifted one: the "checked … ago" line measures against it.
    this.lastCheck = Date.now();
  }

  /** Downloads and installs the update; on success the program ends and the installer runs. */
  async install(): Promise<void> {
    this.installError = '';
    this.installing = true;
    try {
      await api.updateInstall();
    } catch (error) {
      logged('update_install')(error);
      this.installing = false;
      this.installError = errorText(error);
      try {
        appStore.update = (await api.updateState()).state;
      } catch (stateError) {
        logged('update_state')(stateError);
      }
    }
  }
}

/** Opens the download page of a version this copy can't install itself. */
export function openPage(url: string): void {
  api.openUrl(url).catch(logged('open_url'));
}
