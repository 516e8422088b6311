// The state of one opening of the account connection dialog and its commands. Made when the dialog
// opens (so every field starts empty) and dropped when it closes.

import { reloadAll } from '../app/actions';
import { api, splitError, type AccountAdded } from '../app/api';
import { appStore } from '../app/store.svelte';
import { translate } from '../i18n';
import { showToast } from '../kit/toasts.svelte';
import {
  caldavPassword,
  failureText,
  fieldsOnEntering,
  icloudPassword,
  initialStep,
  isPlainHttpElsewhere,
  type ConnectFields,
  type ConnectStep,
} from './connect';

export interface ConnectResult {
  name: string;
  calendars: number;
  /** Every calendar the account brought is read-only (a subscription): nothing syncs back from here. */
  readOnly: boolean;
}

export class ConnectFlow {
  step = $state<ConnectStep>('menu');
  busy = $state(false);
  error = $state('');
  adminLink = $state<string | null>(null);
  result = $state<ConnectResult>({ name: '', calendars: 0, readOnly: false });
  fields = $state<ConnectFields>({ address: '', user: '', password: '', name: '' });

  constructor(connect: boolean | string) {
    this.step = initialStep(connect);
  }

  /** A menu row, back, or "add another": clears the error block and moves. */
  go(step: ConnectStep): void {
    this.error = '';
    this.adminLink = null;
    this.plainAddress = null;
    this.fields = fieldsOnEntering(step, this.fields);
    this.step = step;
  }

  /** Every way of closing: a waiting sign-in is cancelled first, then the dialog goes away. */
  close(): void {
    if (this.busy && (this.step === 'google' || this.step === 'microsoft')) this.cancelSignIn();
    appStore.connect = false;
  }

  /** When the dialog is removed while one of its commands runs, whatever the step. */
  dispose(): void {
    if (this.busy) this.cancelSignIn();
  }

  cancelSignIn(): void {
    api.oauthCancel().catch((error: unknown) => console.error('oauth_cancel:', error));
  }

  signIn(kind: 'google' | 'microsoft'): Promise<void> {
    const hint = this.fields.user === '' ? null : this.fields.user;
    return this.run(() => api.oauthStart(kind, [translate('oauth_ok_page'), translate('oauth_err_page')], hint));
  }

  connectIcloud(): Promise<void> {
    const { address, user, password, name } = this.fields;
    return this.run(() => api.addCaldav('icloud', address, user, icloudPassword(password), name));
  }

  /** A plain-http address to another computer waiting for the person's word, as it was typed. */
  plainAddress = $state<string | null>(null);

  /** Whether the warning about an unencrypted password stands for the address now in the field. */
  get askingPlain(): boolean {
    return this.plainAddress !== null && this.plainAddress === this.fields.address;
  }

  /**
   * Connects a CalDAV account. An address that would carry the password unencrypted to another
   * computer first raises the warning; `confirmed` is the person's answer to it.
   */
  connectCaldav(confirmed = false): Promise<void> {
    const { address, user, password, name } = this.fields;
    if (isPlainHttpElsewhere(address) && !(confirmed && this.askingPlain)) {
      this.error = '';
      this.plainAddress = address;
      return Promise.resolve();
    }
    this.plainAddress = null;
    return this.run(() => api.addCaldav('caldav', address, user, caldavPassword(password), name));
  }

  subscribe(): Promise<void> {
    return this.run(() => api.addIcs(this.fields.address, this.fields.name));
  }

  async createLocal(): Promise<void> {
    if (this.busy) return;
    this.busy = true;
    this.error = '';
    try {
      await api.addLocalCalendar(this.fields.name.trim() || translate('personal'));
      await reloadAll().catch((error: unknown) => console.error('reload:', error));
      this.result = { name: translate('this_computer'), calendars: 1, readOnly: false };
      this.step = 'done';
    } catch (error) {
      this.error = typeof error === 'string' ? error : String(error);
    } finally {
      this.busy = false;
    }
  }

  async copyAdminLink(): Promise<void> {
    if (!this.adminLink) return;
    try {
      await navigator.clipboard?.writeText(this.adminLink);
      showToast(translate('copied'));
    } catch (error) {
      console.error('clipboard:', error);
    }
  }

  private async run(command: () => Promise<AccountAdded>): Promise<void> {
    if (this.busy) return;
    const step = this.step;
    this.busy = true;
    this.error = '';
    this.adminLink = null;
    try {
      const added = await command();
      await reloadAll().catch((error: unknown) => console.error('reload:', error));
      const account = added.account;
      const calendars = appStore.calendars.filter((calendar) => calendar.accountId === account.id);
      this.result = {
        name: account.name || account.email,
        calendars: calendars.length,
        readOnly: calendars.length > 0 && calendars.every((calendar) => calendar.readonly),
      };
      this.step = 'done';
    } catch (error) {
      this.error = failureText(error, step);
      if (splitError(error)[0] === 'admin') await this.askAdminLink();
    } finally {
      this.busy = false;
    }
  }

  private async askAdminLink(): Promise<void> {
    try {
      this.adminLink = await api.adminConsentUrl(this.fields.user === '' ? null : this.fields.user);
    } catch (error) {
      console.error('admin_consent_url:', error);
    }
  }
}
