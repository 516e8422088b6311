// A way to ask for a scope without placing the dialog in markup.

import { mount, unmount } from 'svelte';
import type { Scope } from '../../app/types';
import type { ScopeAction } from './choices';
import ScopeDialog from './ScopeDialog.svelte';

export type { ScopeAction } from './choices';

/**
 * Shows the scope dialog over the page and resolves with the choice, or null when the user cancels,
 * presses Escape or clicks outside. The dialog is removed once it has answered.
 */
export function askScope(action: ScopeAction, allowFollowing = true): Promise<Scope | null> {
  return new Promise((resolve) => {
    const host = document.body.appendChild(document.createElement('div'));
    const dialog = mount(ScopeDialog, {
      target: host,
      props: {
        action,
        allowFollowing,
        onpick: (scope: Scope | null) => {
          resolve(scope);
          // Let the closing transition run before the component goes.
          setTimeout(() => {
            void unmount(dialog, { outro: true }).then(() => host.remove());
          }, 0);
        },
      },
    });
  });
}

/**
 * The scope to act with: the user's choice for an occurrence of a repeating event, "all" at once for
 * anything else; null when the user made no choice.
 */
export async function scopeFor(
  recurring: boolean,
  action: ScopeAction,
  allowFollowing = true,
): Promise<Scope | null> {
  if (!recurring) return 'all';
  return askScope(action, allowFollowing);
}
