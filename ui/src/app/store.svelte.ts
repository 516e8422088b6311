// The one global reactive store of the interface. Views read its fields and redraw when they change;
// they change them only through the actions in ./actions (the few fields that a view owns outright,
// such as a calendar's `enabled` flag or the open dialogs, are noted where they are declared).
// Nothing of it is saved in the web view: settings persist through `settings_set`, everything else is
// reloaded from the native half.

import { clockNow } from './clock';
import type {
  Account,
  AppInfo,
  Calendar,
  EditorRequest,
  ImportPreviewRequest,
  Instance,
  Invitation,
  LinkedApp,
  Selection,
  UiSettings,
  UpdateState,
  ViewName,
} from './types';

export interface AppStore {
  /** The `app_info` answer; null until boot has it. */
  info: AppInfo | null;
  /** The settings last applied. */
  settings: UiSettings;
  accounts: Account[];
  /** The sidebar flips `enabled` in place. */
  calendars: Calendar[];
  defaultCalendar: string;
  myEmails: string[];
  view: ViewName;
  /** Local midnight of the date around which the visible range is built. */
  cursor: Date;
  /** Occurrences of the visible range. */
  instances: Instance[];
  /** Every received invitation, answered ones included. */
  invites: Invitation[];
  syncing: boolean;
  /** The occurrence whose popover is open. */
  selected: Selection | null;
  /** The open event editor. */
  editor: EditorRequest | null;
  /** The account connection dialog: closed (false), open (true), or open on one account kind's form. */
  connect: boolean | string;
  /** The suggestion dialog is open. */
  suggest: boolean;
  /** The import preview on screen. */
  importPreview: ImportPreviewRequest | null;
  /** The previews waiting behind it, in the order they came (./import/previewQueue). */
  importQueue: ImportPreviewRequest[];
  linkApps: LinkedApp[];
  /** First day of the week for month grids and full weeks, 0 (Sunday) to 6 (Saturday). */
  weekStart: number;
  /** The interface's current time, touched by the 30-second clock. */
  now: Date;
  /** Settings and data are loaded; the view area is shown. */
  ready: boolean;
  update: UpdateState;
  /** The calendars each account's last sync could not sync, by name: what its status line names. */
  syncFailures: Record<string, string[]>;
}

function startOfToday(): Date {
  const d = clockNow();
  return new Date(d.getFullYear(), d.getMonth(), d.getDate());
}

/** The store's values when the page starts. */
export function initialAppStore(): AppStore {
  return {
    info: null,
    settings: {},
    accounts: [],
    calendars: [],
    defaultCalendar: 'local:personal',
    myEmails: [],
    view: 'week',
    cursor: startOfToday(),
    instances: [],
    invites: [],
    syncing: false,
    selected: null,
    editor: null,
    connect: false,
    suggest: false,
    importPreview: null,
    importQueue: [],
    linkApps: [],
    weekStart: 1,
    now: clockNow(),
    ready: false,
    update: { state: 'idle' },
    syncFailures: {},
  };
}

// A class, so that each field is its own signal. The occurrence list is kept raw: it is only ever replaced
// whole, and a deep proxy over hundreds of occurrences made every read of a box's fields go through a
// proxy trap (most of the time a busy week took to draw).
class ReactiveStore implements AppStore {
  readonly #initial = initialAppStore();
  info = $state(this.#initial.info);
  settings = $state(this.#initial.settings);
  accounts = $state(this.#initial.accounts);
  calendars = $state(this.#initial.calendars);
  defaultCalendar = $state(this.#initial.defaultCalendar);
  myEmails = $state(this.#initial.myEmails);
  view = $state(this.#initial.view);
  cursor = $state(this.#initial.cursor);
  instances = $state.raw(this.#initial.instances);
  invites = $state(this.#initial.invites);
  syncing = $state(this.#initial.syncing);
  selected = $state(this.#initial.selected);
  editor = $state(this.#initial.editor);
  connect = $state(this.#initial.connect);
  suggest = $state(this.#initial.suggest);
  // Raw as well: a preview may list tens of thousands of drafts, only ever replaced whole.
  importPreview = $state.raw(this.#initial.importPreview);
  importQueue = $state.raw(this.#initial.importQueue);
  linkApps = $state(this.#initial.linkApps);
  weekStart = $state(this.#initial.weekStart);
  now = $state(this.#initial.now);
  ready = $state(this.#initial.ready);
  update = $state(this.#initial.update);
  syncFailures = $state(this.#initial.syncFailures);
}

export const appStore: AppStore = new ReactiveStore();

/** Puts every field back to its initial value; for tests. */
export function resetAppStore(): void {
  Object.assign(appStore, initialAppStore());
}
