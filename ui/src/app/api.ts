// The bridge to the native half: one method per command (the suggestion dialog's two commands excepted,
// which that dialog invokes itself). Each method sends one object whose keys are exactly the command's
// argument keys; an argument given as undefined is left out, one given as null is sent as null. The
// promise resolves with the command's JSON answer and rejects with its error text.

import { invoke } from '../lib/bridge';
import type {
  AccountsAnswer,
  Account,
  AppInfo,
  EventDetail,
  EventDraft,
  ImportOutcome,
  Instance,
  Invitation,
  LinkedApp,
  PartStat,
  PendingRequest,
  PickReq,
  RespondOutcome,
  Scope,
  SyncReport,
  TrashItem,
  UiSettings,
  UpdateState,
  UpdateStateAnswer,
  When,
} from './types';

/** What the account set-up commands answer. */
export interface AccountAdded {
  account: Account;
  report: SyncReport;
}

/** An instant as the `instances` command reads it: UTC ISO 8601 with milliseconds and "Z". */
function instantText(d: Date): string {
  return d.toISOString();
}

export const api = {
  ready: () => invoke<null>('ui_ready'),
  appInfo: () => invoke<AppInfo>('app_info'),
  vaultRetry: () => invoke<boolean>('vault_retry'),
  settings: () => invoke<UiSettings>('settings_get'),
  setSettings: (patch: Partial<UiSettings>) => invoke<UiSettings>('settings_set', { patch }),
  accounts: () => invoke<AccountsAnswer>('accounts'),
  calendarUpdate: (id: string, patch: Record<string, unknown>) => invoke<null>('calendar_update', { id, patch }),
  instances: (from: Date, to: Date) =>
    invoke<Instance[]>('instances', { from: instantText(from), to: instantText(to) }),
  detail: (objectId: number, rid?: When | null) => invoke<EventDetail>('detail', { objectId, rid }),
  create: (draft: EventDraft) => invoke<{ journal: number; objectId: number }>('event_create', { draft }),
  update: (objectId: number, rid: When | null | undefined, scope: Scope, draft: EventDraft) =>
    invoke<number>('event_update', { objectId, rid, scope, draft }),
  remove: (objectId: number, rid: When | null | undefined, scope: Scope) =>
    invoke<number>('event_delete', { objectId, rid, scope }),
  undo: (journal: number) => invoke<null>('undo', { journal }),
  trash: () => invoke<TrashItem[]>('trash_list'),
  /** null when the event was stored again; 'already_there' when it was in its calendar as it stands. */
  restore: (id: number) => invoke<null | 'already_there'>('trash_restore', { id }),
  search: (q: string) => invoke<Instance[]>('search', { q }),
  invitations: (includeAnswered: boolean) => invoke<Invitation[]>('invitations', { includeAnswered }),
  respond: (inviteId: string, partstat: PartStat, comment: string, addTo?: string | null) =>
    invoke<{ outcome: RespondOutcome; mailInstalled: boolean }>('respond', { inviteId, partstat, comment, addTo }),
  respondEvent: (objectId: number, rid: When | null | undefined, partstat: PartStat) =>
    invoke<RespondOutcome>('respond_event', { objectId, rid, partstat }),
  replyViaMail: (organizer: string, subject: string, body: string, ics: string) =>
    invoke<null>('reply_via_mail', { organizer, subject, body, ics }),
  dismissInvite: (inviteId: string) => invoke<null>('dismiss_invite', { inviteId }),
  importText: (text: string, source: string) => invoke<ImportOutcome>('import_ics_text', { text, source }),
  importFile: (path: string) => invoke<ImportOutcome>('import_ics_file', { path }),
  importAdd: (previewId: number | null, drafts: EventDraft[], indexes: number[], calendarId: string) =>
    invoke<number>('import_add', { drafts, calendarId, previewId, indexes }),
  importEnd: (previewId: number) => invoke<null>('import_end', { previewId }),
  addCaldav: (kind: string, url: string, user: string, password: string, name: string) =>
    invoke<AccountAdded>('add_caldav', { kind, url, user, password, name }),
  addIcs: (url: string, name: string) => invoke<AccountAdded>('add_ics', { url, name }),
  oauthStart: (kind: string, texts: [string, string], loginHint?: string | null) =>
    invoke<AccountAdded>('oauth_start', { kind, texts, loginHint }),
  oauthCancel: () => invoke<null>('oauth_cancel'),
  adminConsentUrl: (email?: string | null) => invoke<string | null>('admin_consent_url', { email }),
  addLocalCalendar: (name: string) => invoke<string>('add_local_calendar', { name }),
  removeAccount: (id: string) => invoke<null>('remove_account', { id }),
  setPassword: (id: string, password: string) => invoke<SyncReport>('set_password', { id, password }),
  syncNow: (accountId?: string | null) => invoke<SyncReport[]>('sync_now', { accountId }),
  linkApps: () => invoke<LinkedApp[]>('link_apps'),
  linkOpen: (app: string) => invoke<null>('link_open', { app }),
  linkPending: () => invoke<PendingRequest[]>('link_pending'),
  linkTake: (id: string) => invoke<PendingRequest | null>('link_take', { id }),
  sendToNote: (title: string, bodyMd: string, link: string, label: string) =>
    invoke<null>('send_to_note', { title, bodyMd, link, label }),
  mailAttendees: (to: unknown[], subject: string, link: string) =>
    invoke<null>('mail_attendees', { to, subject, link }),
  openUrl: (url: string) => invoke<null>('open_url', { url }),
  updateCheck: (lang: string) => invoke<UpdateState>('update_check', { lang }),
  updateState: () => invoke<UpdateStateAnswer>('update_state'),
  updateInstall: () => invoke<null>('update_install'),
  exportEvent: (objectId: number) => invoke<string>('export_event', { objectId }),
  pick: (req: PickReq) => invoke<string[]>('pick_paths', { req }),
};

export type Api = typeof api;

/** A failure as text: the error text the native half rejected with, an Error's message, or "". */
export function errorText(error: unknown): string {
  if (error === undefined || error === null) return '';
  if (typeof error === 'string') return error;
  if (error instanceof Error) return error.message;
  return String(error);
}

/**
 * Splits a coded failure ("kind|message") into [kind, message]. Only a kind of 1 to 19 characters before
 * the first bar counts; any other text is [other, the whole text].
 */
export function splitError(error: unknown): [string, string] {
  const text = errorText(error);
  const bar = text.indexOf('|');
  if (bar >= 1 && bar <= 19) return [text.slice(0, bar), text.slice(bar + 1)];
  return ['other', text];
}
