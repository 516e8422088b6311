import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { installFakeShell, type FakeShell } from '../app/fakeShell';
import { importFailureText, showImportFailure, showImportOutcome, takeLinkRequest } from '../app/requests';
import { appStore, resetAppStore } from '../app/store.svelte';
import type { EventDraft, ImportOutcome } from '../app/types';
import { toastStore } from '../kit/toasts.svelte';
import { closePreview, MAX_WAITING_PREVIEWS } from './previewQueue';

const draft = (summary: string) => ({ summary }) as EventDraft;
const outcome = (summary: string, previewId: number): ImportOutcome => ({
  kind: 'events', inviteId: null, events: [draft(summary)], count: 1, previewId,
});
const shownTitle = () => appStore.importPreview?.drafts[0]?.summary;
const waiting = () => appStore.importQueue.map((r) => r.drafts[0]?.summary);
const toasts = () => toastStore.items.map((t) => t.text);

let shell: FakeShell;
beforeEach(() => {
  resetAppStore();
  toastStore.items = [];
  shell = installFakeShell({ import_end: () => null });
  vi.spyOn(console, 'error').mockImplementation(() => {});
});
afterEach(() => {
  delete window.__zcShell;
  vi.restoreAllMocks();
});

describe('the line of previews', () => {
  it('shows previews one after another in the order they came, a sibling’s among them', async () => {
    showImportOutcome(outcome('A', 1));
    showImportOutcome(outcome('B', 2));
    shell.answers.link_take = () => ({ id: 'r1', kind: 'import', fromApp: 'mail', verified: true, preview: outcome('M', 3) });
    await takeLinkRequest('r1');
    showImportOutcome(outcome('C', 4));
    // What opens no preview leaves the line alone.
    showImportOutcome({ kind: 'events', inviteId: null, events: [], count: 0, previewId: null });

    const seen: (string | undefined)[] = [];
    while (appStore.importPreview) {
      seen.push(shownTitle());
      closePreview();
    }
    expect(seen).toEqual(['A', 'B', 'M', 'C']);
    expect(appStore.importQueue).toEqual([]);
  });

  it('keeps the sibling’s name with its preview while it waits', async () => {
    showImportOutcome(outcome('A', 1));
    shell.answers.link_take = () => ({ id: 'r1', kind: 'import', fromApp: 'mail', verified: true, preview: outcome('M', 2) });
    await takeLinkRequest('r1');
    closePreview();
    expect(appStore.importPreview).toMatchObject({ previewId: 2, from: 'mail' });
  });

  it('past the bound tells the person once and frees what it could not line up', () => {
    showImportOutcome(outcome('shown', 1));
    for (let i = 0; i < MAX_WAITING_PREVIEWS; i++) showImportOutcome(outcome(`w${i}`, 10 + i));
    expect(toasts()).toEqual([]);
    showImportOutcome(outcome('over', 99));
    showImportOutcome(outcome('over too', 98));
    expect(toasts()).toEqual([
      'Too many files are waiting to be previewed, so this one was not opened. Open it again once you have gone through them.',
    ]);
    expect(shell.calls.filter((c) => c.cmd === 'import_end').map((c) => c.args)).toEqual([{ previewId: 99 }, { previewId: 98 }]);
    expect(shownTitle()).toBe('shown');
    expect(waiting()).toHaveLength(MAX_WAITING_PREVIEWS);
    expect(waiting()).not.toContain('over');
  });

  it('a preview the native half refused because too many wait is told, by its code, whichever way it came', async () => {
    const full = 'Too many files are waiting to be previewed, so this one was not opened. Open it again once you have gone through them.';
    shell.answers.link_take = () => ({ id: 'r1', kind: 'import', fromApp: 'mail', verified: true, error: 'too_many' });
    await takeLinkRequest('r1');
    showImportFailure('too_many'); // the `import` event of a file handed over
    showImportFailure('too_many');
    expect(toasts()).toEqual([full]);
    expect(importFailureText('too_many')).toBe(full);
    expect(appStore.importPreview).toBeNull();
  });
});
