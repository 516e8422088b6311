// Lookup and plural choice against small stand-in tables for languages whose real tables come later.
import { flushSync, mount, unmount } from 'svelte';
import { beforeEach, describe, expect, it, vi } from 'vitest';
import LocaleProbe from './fixtures/LocaleProbe.svelte';
import { setLocale, translate, translatePlural } from './locale.svelte';

vi.mock('./tables', () => {
  const family = (categories: string[]) =>
    Object.fromEntries(categories.map((category) => [`add_n_${category}`, `${category} {n}`]));
  const en = { today: 'Today', only_en: 'Only in English', n_more_one: '+{n} more', n_more_other: '+{n} more', ...family(['one', 'other']) };
  const tables = {
    en,
    de: { today: 'Heute', n_more_one: '+{n} weiterer', n_more_other: '+{n} weitere', ...family(['one', 'other']) },
    fr: family(['one', 'other']),
    pl: family(['one', 'few', 'many', 'other']),
    ru: family(['one', 'few', 'many', 'other']),
    ro: family(['one', 'few', 'other']),
    ja: family(['one', 'other']),
  };
  return { messageTables: tables, englishTable: en };
});

beforeEach(() => {
  setLocale('en', '24');
});

describe('plural choice by the language', () => {
  it.each([
    ['en', [[0, 'other'], [1, 'one'], [2, 'other']]],
    ['fr', [[0, 'one'], [1, 'one'], [2, 'other'], [1_000_000, 'other']]],
    ['pl', [[1, 'one'], [2, 'few'], [3, 'few'], [4, 'few'], [22, 'few'], [0, 'many'], [5, 'many'], [12, 'many'], [25, 'many']]],
    ['ru', [[1, 'one'], [21, 'one'], [3, 'few'], [11, 'many'], [0, 'many']]],
    ['ro', [[1, 'one'], [0, 'few'], [2, 'few'], [19, 'few'], [20, 'other'], [101, 'few']]],
    ['ja', [[0, 'other'], [1, 'other'], [2, 'other']]],
  ] as const)('%s', (lang, cases) => {
    setLocale(lang, 'auto');
    for (const [count, category] of cases) {
      expect(translatePlural('add_n', count), `${count}`).toBe(`${category} ${count}`);
    }
  });

  it('falls back to _other of the same language, not to English, for a missing category', () => {
    // Polish "few" exists only in the Polish table; French "many" (exact millions) in neither.
    setLocale('fr', 'auto');
    expect(translatePlural('add_n', 1_000_000)).toBe('other 1000000');
  });
});

describe('lookup across tables', () => {
  it('takes a key missing from the current table from English, then the key itself', () => {
    setLocale('de', 'auto');
    expect(translate('today')).toBe('Heute');
    expect(translate('only_en')).toBe('Only in English');
    expect(translate('nowhere')).toBe('nowhere');
  });

  it('shows English, down to its _other text for a category English lacks, for a language without a table', () => {
    // Spanish picks "many" for exact millions; here it has no table at all.
    setLocale('es', 'auto');
    expect(translate('today')).toBe('Today');
    expect(translatePlural('add_n', 1)).toBe('one 1');
    expect(translatePlural('add_n', 1_000_000)).toBe('other 1000000');
  });
});

describe('switching language', () => {
  it('re-renders every text and date at once', async () => {
    const target = document.body.appendChild(document.createElement('div'));
    const probe = mount(LocaleProbe, { target, props: { date: new Date(2026, 2, 1) } });
    flushSync();
    const texts = () => [...target.querySelectorAll('p')].map((p) => p.textContent);
    expect(texts()).toEqual(['Today', '+3 more', 'March 2026']);
    setLocale('de', 'auto');
    flushSync();
    expect(texts()).toEqual(['Heute', '+3 weitere', 'März 2026']);
    expect(document.documentElement.lang).toBe('de');
    await unmount(probe);
    target.remove();
  });
});
