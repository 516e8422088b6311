// Opening the event card from a view.

import { appStore } from '../../app/store.svelte';
import type { Instance } from '../../app/types';

/** Selects the occurrence: the card opens beside `element`, which is where it was pressed. */
export function openPopover(inst: Instance, element: Element): void {
  appStore.selected = { inst, anchor: element.getBoundingClientRect() };
}
