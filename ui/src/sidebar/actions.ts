// What the sidebar's controls do to the store.
import { reloadInstances } from '../app/actions';
import { api } from '../app/api';
import { appStore } from '../app/store.svelte';

/**
 * Shows or hides a calendar: its record in the store flips at once (the row redraws), the native half is
 * told, and once it has answered the visible occurrences are reloaded so the views drop or regain the
 * calendar's events. A refusal is logged; the row keeps the flipped state until the accounts are reloaded.
 */
export async function toggleCalendar(id: string): Promise<void> {
  const calendar = appStore.calendars.find((cal) => cal.id === id);
  if (!calendar) return;
  const enabled = !calendar.enabled;
  calendar.enabled = enabled;
  try {
    await api.calendarUpdate(id, { enabled });
  } catch (error) {
    console.error('calendar_update:', error);
    return;
  }
  await reloadInstances();
}

/** The warning mark of an account: straight to the settings view, where the account can be reconnected.
 *  Unlike a view change from the header, the selection and the loaded occurrences are left alone. */
export function openAccountSettings(): void {
  appStore.view = 'settings';
}

/** The "Connect calendars" button: opens the account connection dialog. */
export function openConnect(): void {
  appStore.connect = true;
}
