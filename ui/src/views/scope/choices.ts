// The choices of the scope dialog.

import type { Scope } from '../../app/types';

/** What the change being asked about does: the title and the confirm button follow it. */
export type ScopeAction = 'move' | 'save' | 'delete';

export interface ScopeChoice {
  value: Scope;
  /** Message key of the choice's label. */
  key: string;
}

/** The radio choices in their order; "following" only when the series allows it. */
export function scopeChoices(allowFollowing: boolean): ScopeChoice[] {
  const choices: ScopeChoice[] = [{ value: 'this', key: 'scope_this' }];
  if (allowFollowing) choices.push({ value: 'following', key: 'scope_following' });
  choices.push({ value: 'all', key: 'scope_all' });
  return choices;
}
