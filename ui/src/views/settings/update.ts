// What the about card shows of the updater: the status line or the update block for the state the
// updater reports, the check button, download sizes and the progress of a download.

import type { UpdateState } from '../../app/types';
import { translate } from '../../i18n';

/** What stands under the version while a newer one is known. */
export type UpdateAction =
  | { kind: 'progress'; value: number; max: number; fraction: number; done: number | null; total: number | null }
  | { kind: 'installing' }
  | { kind: 'install'; passwordHint: boolean }
  | { kind: 'noPackage'; page: string | null };

export interface UpdateBlock {
  version: string;
  /** The package size, for a version not yet downloaded; null when unknown. */
  size: number | null;
  /** The version's notes as the feed gave them; empty when none. */
  notes: string;
  action: UpdateAction;
}

export type UpdateStatus =
  | { kind: 'none' }
  /** Checked and up to date: a line with a check mark; `at` in Unix seconds. */
  | { kind: 'upToDate'; at: number }
  /** No news in this state, but a check ran at `at` (Unix seconds): a plain line. */
  | { kind: 'lastCheck'; at: number }
  | { kind: 'failed'; text: string }
  | { kind: 'update'; block: UpdateBlock };

// Package kinds whose installer asks for the system password: a deb goes through pkexec. An rpm is
// refused before anything would ask.
const PASSWORD_KINDS: ReadonlySet<string> = new Set(['deb']);

function progress(done: number | undefined, total: number | undefined): UpdateAction {
  const max = total ?? 0;
  const value = done ?? 0;
  const fraction = max > 0 ? Math.min(1, Math.max(0, value / max)) : 0;
  // The texts keep a missing size empty; the bar counts it as 0.
  return { kind: 'progress', value, max, fraction, done: done ?? null, total: total ?? null };
}

function updateAction(state: UpdateState, installing: boolean): UpdateAction {
  if (state.state === 'downloading') return progress(state.done, state.total);
  if (installing || state.state === 'ready') return { kind: 'installing' };
  if (state.state === 'available' && state.kind) {
    return { kind: 'install', passwordHint: PASSWORD_KINDS.has(state.kind) };
  }
  return { kind: 'noPackage', page: state.state === 'available' ? (state.page ?? null) : null };
}

/**
 * The status of the about card for the updater's state. `lastCheck` is the time of the last check in
 * milliseconds (null when none is known); `installing` is true from pressing Install until it fails.
 */
export function updateStatus(state: UpdateState, lastCheck: number | null, installing: boolean): UpdateStatus {
  switch (state.state) {
    case 'upToDate':
      return { kind: 'upToDate', at: state.at / 1000 };
    case 'failed':
      return {
        kind: 'failed',
        text: state.error === 'cancelled' ? translate('upd_cancelled') : translate('upd_failed', { error: state.error }),
      };
    case 'available':
    case 'downloading':
    case 'ready': {
      const available = state.state === 'available';
      return {
        kind: 'update',
        block: {
          version: state.version,
          size: available ? (state.size ?? null) : null,
          notes: available ? (state.notes ?? '') : '',
          action: updateAction(state, installing),
        },
      };
    }
    default:
      return lastCheck === null ? { kind: 'none' } : { kind: 'lastCheck', at: lastCheck / 1000 };
  }
}

/** The check button: turning and saying so while a check runs; unavailable while one runs, a download
 *  runs or the installation starts. */
export function checkButton(state: UpdateState, installing: boolean): { checking: boolean; disabled: boolean } {
  const checking = state.state === 'checking';
  return { checking, disabled: checking || state.state === 'downloading' || installing };
}

/** The line under the update block after a failed installation; empty when there was none. */
export function installErrorText(error: string): string {
  if (!error) return '';
  return error.includes('cancelled') ? translate('upd_cancelled') : translate('upd_install_failed', { error });
}

/** A size in megabytes with one decimal in the locale's number format; empty for no value. */
export function formatSize(bytes: number | null | undefined, locale: string): string {
  if (bytes === null || bytes === undefined || !Number.isFinite(bytes)) return '';
  const megabytes = new Intl.NumberFormat(locale, { minimumFractionDigits: 1, maximumFractionDigits: 1 });
  return `${megabytes.format(bytes / 1_048_576)} MB`;
}
