// The JSON records exchanged with the native half, as the interface reads and sends them. Keys are
// camelCase; optional values arrive as null, never left out.

/** A participation answer. */
export type PartStat = 'needs-action' | 'accepted' | 'declined' | 'tentative' | 'delegated';

/** Which occurrences of a repeating event an edit or deletion touches. */
export type Scope = 'this' | 'following' | 'all';

/** An iCalendar date value; sent back to the native half unchanged as `rid`. */
export type When =
  | { kind: 'date'; date: string }
  | { kind: 'floating'; local: string }
  | { kind: 'utc'; at: string }
  | { kind: 'zoned'; local: string; tzid: string };

export interface Person {
  email: string;
  name: string;
}

export interface Attendee {
  email: string;
  name: string;
  partstat: PartStat;
  role: string;
  rsvp: boolean;
}

/** The editable fields of one event. Times are wall-clock texts in `tzid` (null: the computer's zone);
 *  an all-day draft's `end` is its last day, inclusive. */
export interface EventDraft {
  calendarId: string;
  summary: string;
  location: string;
  description: string;
  allDay: boolean;
  start: string;
  end: string;
  tzid: string | null;
  rrule: string | null;
  alarms: number[];
  attendees: Attendee[];
  free: boolean;
}

export interface Account {
  id: string;
  kind: string;
  name: string;
  email: string;
  config: unknown;
  lastSync: number | null;
  lastError: string | null;
  position: number;
}

/** A calendar as the `accounts` command lists it (with its count of queued uploads). */
export interface Calendar {
  id: string;
  accountId: string;
  remoteId: string;
  name: string;
  color: string | null;
  ink: string;
  readonly: boolean;
  enabled: boolean;
  isDefault: boolean;
  position: number;
  pending: number;
}

/** One occurrence in a time range. Instants are UTC RFC 3339 texts. */
export interface Instance {
  objectId: number;
  calendarId: string;
  uid: string;
  recurrenceId: When | null;
  recurring: boolean;
  start: string;
  end: string;
  allDay: boolean;
  startDate: string | null;
  endDate: string | null;
  summary: string;
  location: string;
  status: string | null;
  free: boolean;
  hasAlarm: boolean;
  joinLink: string | null;
  myPartstat: PartStat | null;
  organizerIsMe: boolean;
  attendees: number;
  accepted: number;
  readonly: boolean;
}

export interface EventDetail {
  objectId: number;
  calendarId: string;
  uid: string;
  recurrenceId: When | null;
  recurring: boolean;
  draft: EventDraft;
  organizer: Person | null;
  attendees: Attendee[];
  myPartstat: PartStat | null;
  organizerIsMe: boolean;
  joinLink: string | null;
  webLink: string | null;
  readonly: boolean;
  provider: string;
  seriesLimited: boolean;
  start: string;
  end: string;
}

export interface ConflictingEvent {
  summary: string;
  start: string;
  end: string;
  calendarId: string;
}

export interface Invitation {
  id: string;
  summary: string;
  start: string;
  end: string;
  allDay: boolean;
  location: string;
  organizer: Person | null;
  attendees: number;
  source: string;
  calendarId: string | null;
  state: 'pending' | 'responded' | 'dismissed' | 'cancelled';
  myPartstat: PartStat;
  conflicts: ConflictingEvent[];
  cancelled: boolean;
  /** A series from a calendar: the starts of its next occurrences, the first one included. */
  occurrences: string[];
  /** A pending update of an event a calendar holds: what it changes there. */
  changes: Array<'start' | 'end' | 'summary' | 'location'>;
}

export interface SyncReport {
  accountId: string;
  pushed: number;
  pulled: number;
  deleted: number;
  conflicts: number;
  error: string | null;
  errorKind: string | null;
  /** Of `conflicts`: the changes the server refused outright (each kept in the trash). */
  refused: number;
  /** What was left out for its size, by name; tried again on later passes. */
  leftOut: string[];
  /** The calendars that failed this pass while the account itself answered, by name. */
  failedCalendars: string[];
}

export interface RespondOutcome {
  viaProvider: boolean;
  replyIcs: string | null;
  organizer: string | null;
  summary: string;
}

export interface DueReminder {
  key: string;
  summary: string;
  start: string;
  allDay: boolean;
  location: string;
  join: string | null;
  at: string;
}

export interface ImportOutcome {
  kind: 'reply' | 'cancel' | 'invite' | 'events';
  inviteId: string | null;
  events: EventDraft[];
  count: number;
  /** The preview under which the native half keeps the events' whole objects; null without events. */
  previewId: number | null;
}

export interface TrashItem {
  id: number;
  calendarId: string;
  uid: string;
  summary: string;
  deletedAt: number;
  reason: string;
}

/** The updater's state, tagged by `state`. */
export type UpdateState =
  | { state: 'idle' }
  | { state: 'checking' }
  | { state: 'upToDate'; at: number }
  | {
      state: 'available';
      version: string;
      notes: string;
      kind: string | null;
      page: string | null;
      size: number | null;
    }
  | { state: 'downloading'; version: string; done: number; total: number }
  | { state: 'ready'; version: string; path: string }
  | { state: 'failed'; error: string };

/** The answer of `update_state`. */
export interface UpdateStateAnswer {
  state: UpdateState;
  kind: string | null;
  lastCheck: number | null;
}

/** The interface settings object; keys the native defaults lack (such as `workWeek`) may be present. */
export interface UiSettings {
  theme?: string;
  language?: string;
  weekStart?: string;
  timeFormat?: string;
  defaultView?: string;
  defaultAlarm?: number;
  defaultDuration?: number;
  defaultCalendar?: string | null;
  dockShare?: boolean;
  showWeekNumbers?: boolean;
  notifications?: boolean;
  titlebar?: string;
  reduceMotion?: boolean;
  dayStartHour?: number;
  autoUpdate?: boolean;
  lastUpdateCheck?: number | null;
  uiLang?: string | null;
  workWeek?: boolean;
  [key: string]: unknown;
}

/** The answer of `app_info`. */
export interface AppInfo {
  version: string;
  platform: string;
  customTitlebar: boolean;
  systemLangs: string[];
  tz: string;
  oauth: { google: boolean; microsoft: boolean };
  dataDir: string;
  vaultLocked: boolean;
  /** Why the vault is locked; null while it is open. */
  vaultLock: VaultLockCause | null;
  fakeNow: string | null;
  /** Why the calendar could not open at this start, when it could not: its disk is full. The window then
   *  says so and nothing else runs. Absent on an ordinary start. */
  startFailure?: 'disk-full' | null;
}

/** Why the vault is locked: a key file or keyring entry that cannot be read, a vault file that cannot be
 *  read, a keyring that does not answer, or another process holding the vault. */
export type VaultLockCause = 'key-file' | 'keyring-key' | 'vault-file' | 'keyring' | 'busy';

/** The answer of `accounts`. */
export interface AccountsAnswer {
  accounts: Account[];
  calendars: Calendar[];
  defaultCalendar: string;
  myEmails: string[];
}

/** A sibling application that the link can reach. */
export interface LinkedApp {
  app: string;
  name: string;
  actions: string[];
}

/** A sibling application's event proposal, as the link protocol writes it. */
export interface LinkProposal {
  title?: string;
  start?: string;
  end?: string;
  all_day?: unknown;
  tzid?: string | null;
  location?: string;
  description?: string;
  url?: string;
  attendees?: { email: string; name?: string }[];
}

/** A request from a sibling application waiting for the interface. */
export interface PendingRequest {
  id: string;
  kind: 'create' | 'import';
  fromApp: string;
  verified: boolean;
  payload?: LinkProposal;
  preview?: ImportOutcome;
  /** The code of a preview the native half could not keep ("too_many"), in place of `preview`. */
  error?: string;
}

/** What the event editor opens on. */
export interface EditorRequest {
  mode: 'new' | 'edit';
  draft: EventDraft;
  objectId?: number;
  rid?: When | null;
  recurring?: boolean;
  readonly?: boolean;
  seriesLimited?: boolean;
  fromApp?: string;
  unverified?: boolean;
}

/** What the import preview opens on. */
export interface ImportPreviewRequest {
  drafts: EventDraft[];
  /** The native half's id of the preview, by which adding names the events' objects (`import_add`). */
  previewId: number | null;
  from?: string;
}

/** The occurrence whose popover is open and the on-screen rectangle it was picked from. */
export interface Selection {
  inst: Instance;
  anchor: DOMRect;
}

/** A file dialog request: "open", "save" or "folder", and the purpose that picks the starting folder. */
export interface PickReq {
  kind: string;
  purpose: string;
  title: string;
  filterName?: string | null;
  extensions?: string[] | null;
  multiple?: boolean;
  name?: string | null;
}

export type ViewName = 'day' | 'week' | 'month' | 'agenda' | 'invites' | 'settings';
