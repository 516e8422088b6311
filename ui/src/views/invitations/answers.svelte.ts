// Answering and dismissing invitations, with the per-view state the cards show: the answer in flight,
// the cards folding away, and the note typed for each invitation.

import { reloadAll } from '../../app/actions';
import { api, errorText, splitError } from '../../app/api';
import type { Invitation, PartStat } from '../../app/types';
import { translate } from '../../i18n';
import { showToast, TOAST_MS } from '../../kit/toasts.svelte';

/** The answers a card offers, in button order. */
export const ANSWERS: readonly { partstat: PartStat; key: string }[] = [
  { partstat: 'accepted', key: 'accept' },
  { partstat: 'tentative', key: 'maybe' },
  { partstat: 'declined', key: 'decline' },
];

/** When the answered card starts folding away, and when the list is reloaded. */
export const FOLD_AFTER_MS = 180;
export const RELOAD_AFTER_MS = 420;
const REPLY_MANUAL_MS = 10_000;

/** The view's state of its cards, keyed by invitation id; it lives as long as the view. */
export class InviteCards {
  inFlight: Record<string, PartStat> = $state({});
  folding: Record<string, boolean> = $state({});
  notes: Record<string, string> = $state({});
  noteOpen: Record<string, boolean> = $state({});

  /** Whether an answer of this invitation is on its way: its buttons take no other. */
  busy(id: string): boolean {
    return this.inFlight[id] !== undefined;
  }

  note(id: string): string {
    return this.notes[id] ?? '';
  }

  private settle(id: string): void {
    delete this.inFlight[id];
    delete this.folding[id];
  }

  /**
   * Sends an answer with the invitation's note. A second answer while one is in flight is ignored. On
   * success the card folds away and the lists are reloaded; the person is told how the answer went, or
   * offered to mail it when only a reply for the organiser could be made. On failure the card stays as
   * it was and the error is shown. Resolves when the card has settled.
   */
  async answer(invite: Pick<Invitation, 'id'>, partstat: PartStat): Promise<void> {
    const id = invite.id;
    if (this.busy(id)) return;
    this.inFlight[id] = partstat;
    let answered: Awaited<ReturnType<typeof api.respond>>;
    try {
      answered = await api.respond(id, partstat, this.note(id), null);
    } catch (error) {
      this.settle(id);
      showToast(splitError(error)[1] || errorText(error));
      return;
    }
    this.tellAnswered(id, partstat, answered.outcome, answered.mailInstalled);
    await wait(FOLD_AFTER_MS);
    this.folding[id] = true;
    await wait(RELOAD_AFTER_MS - FOLD_AFTER_MS);
    await reloadAll().catch((error: unknown) => console.error('reload:', error));
    this.settle(id);
  }

  private tellAnswered(
    id: string,
    partstat: PartStat,
    outcome: Awaited<ReturnType<typeof api.respond>>['outcome'],
    mailInstalled: boolean,
  ): void {
    const { replyIcs, organizer } = outcome;
    if (outcome.viaProvider || !replyIcs || !organizer) {
      showToast(translate(answeredToastKey(partstat)));
      return;
    }
    if (!mailInstalled) {
      showToast(translate('reply_manual', { who: organizer }), { ms: REPLY_MANUAL_MS });
      return;
    }
    const subject = `${translate(subjectKey(partstat))}: ${outcome.summary}`;
    showToast(translate('reply_needs_mail'), {
      ms: TOAST_MS.update,
      action: {
        label: translate('send_with_mail'),
        // The note is read when the person sends, so a note finished after answering goes along.
        run: () => api.replyViaMail(organizer, subject, this.note(id), replyIcs).catch((error: unknown) => showToast(errorText(error))),
      },
    });
  }
}

function answeredToastKey(partstat: PartStat): string {
  if (partstat === 'accepted') return 'toast_accepted';
  if (partstat === 'declined') return 'toast_declined';
  return 'toast_tentative';
}

function subjectKey(partstat: PartStat): string {
  if (partstat === 'accepted') return 'subj_accepted';
  if (partstat === 'declined') return 'subj_declined';
  return 'subj_tentative';
}

function wait(ms: number): Promise<void> {
  return new Promise((resolve) => setTimeout(resolve, ms));
}

/** Hides a cancelled invitation; a failure leaves its card in place. */
export async function dismissInvite(invite: Pick<Invitation, 'id'>): Promise<void> {
  try {
    await api.dismissInvite(invite.id);
    await reloadAll();
  } catch (error) {
    console.error('dismiss_invite:', error);
  }
}
