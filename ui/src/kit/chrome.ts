// Decisions of the title bar and the application rail, kept apart from their components.
import { siblingApp } from './siblings';

export type WindowControls = 'none' | 'windows' | 'linux';

/** The window-control style: the Windows style with a custom title bar on Windows, the rounded style with a
 *  custom title bar on any other platform, none when the system draws the decorations. */
export function windowControlsFor(customTitlebar: boolean, platform: string): WindowControls {
  if (!customTitlebar) return 'none';
  return platform === 'windows' ? 'windows' : 'linux';
}

export interface ShortcutPress {
  key: string;
  ctrlKey: boolean;
  metaKey: boolean;
  altKey: boolean;
  shiftKey: boolean;
}

/** Whether a key press asks for the search field: Ctrl or Meta, without Alt or Shift, and a key whose lower
 *  case is one of `keys`. */
export function isSearchShortcut(press: ShortcutPress, keys: readonly string[]): boolean {
  if (!(press.ctrlKey || press.metaKey) || press.altKey || press.shiftKey) return false;
  return keys.includes(press.key.toLowerCase());
}

export interface RailEntry {
  id: string;
  title?: string;
  badge?: number;
}

/** The rail is drawn when `always` is set or some entry is another application than the active one. */
export function railVisible(apps: readonly RailEntry[], active: string, always: boolean): boolean {
  return always || apps.some((app) => app.id !== active);
}

/** The tooltip and accessible name of an entry: its title, else the sibling application's name, else its id. */
export function railTitle(entry: RailEntry): string {
  return entry.title || siblingApp(entry.id)?.name || entry.id;
}

/** The count shown on an entry: nothing for no badge or 0, "99+" above 99. */
export function badgeText(badge: number | undefined): string {
  if (!badge || badge <= 0) return '';
  return badge > 99 ? '99+' : String(badge);
}
