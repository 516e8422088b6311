// The search behind the title bar's popup: it waits for a pause in the typing, asks the native half
// once per pause, and keeps only the answer to the latest question.

import { api } from '../app/api';
import type { Instance } from '../app/types';

/** The pause after the last change of the query before a search starts. */
export const SEARCH_DELAY_MS = 140;
/** Shorter trimmed queries ask nothing. */
export const MIN_QUERY_LENGTH = 2;
/** The popup draws at most this many results. */
export const MAX_RESULTS_SHOWN = 8;

/** Whether a query is long enough to search for. */
export function isSearchable(query: string): boolean {
  // Counted in characters, so a letter written with two UTF-16 units (an emoji, say) counts once.
  return [...query.trim()].length >= MIN_QUERY_LENGTH;
}

export class EventSearch {
  results: Instance[] = $state([]);
  private timer: ReturnType<typeof setTimeout> | undefined;
  private request = 0;

  /**
   * A change of the query. The search waiting to start is cancelled; a short query empties the results
   * at once, any other starts a search after the pause. An answer, or a failure (an empty list), is
   * taken only while no later search was asked and no later change emptied the results, so a slow
   * answer to an older query never replaces a newer one.
   */
  update(query: string): void {
    clearTimeout(this.timer);
    this.timer = undefined;
    if (!isSearchable(query)) {
      this.request += 1;
      this.results = [];
      return;
    }
    this.timer = setTimeout(() => {
      this.timer = undefined;
      void this.run(query);
    }, SEARCH_DELAY_MS);
  }

  /** Stops the search waiting to start and drops any answer still to come. */
  stop(): void {
    clearTimeout(this.timer);
    this.timer = undefined;
    this.request += 1;
  }

  private async run(query: string): Promise<void> {
    const request = ++this.request;
    let found: Instance[];
    try {
      found = await api.search(query);
    } catch (error) {
      console.error('search:', error);
      found = [];
    }
    if (request === this.request) this.results = found;
  }
}
