import { describe, expect, it } from 'vitest';
import { HELP_SITE_ROOT, helpLangPath, helpUrl, resolveLanguage, uiLanguages } from './languages';

describe('resolveLanguage', () => {
  it.each([
    // [setting, system languages, web view languages, expected]
    ['de', ['fr-FR', 'es-ES'], ['ja'], 'de'],
    ['system', ['fr-CA'], [], 'fr'],
    [undefined, ['fr-CA'], [], 'fr'],
    ['klingon', ['it-IT'], [], 'it'],
    ['EN', ['sv-SE'], [], 'sv'],
    ['system', ['es-419'], [], 'es-MX'],
    ['system', ['es-US'], [], 'es-MX'],
    ['system', ['es_MX'], [], 'es-MX'],
    ['system', ['es-ar'], [], 'es-MX'],
    ['system', ['es-ES'], [], 'es'],
    ['system', ['es'], [], 'es'],
    ['system', ['pt'], [], 'pt-BR'],
    ['system', ['pt-pt'], [], 'pt-PT'],
    ['system', ['pt_PT'], [], 'pt-PT'],
    ['system', ['zh-Hant-HK'], [], 'zh-TW'],
    ['system', ['zh-hk'], [], 'zh-TW'],
    ['system', ['zh-MO'], [], 'zh-TW'],
    ['system', ['zh-SG'], [], 'zh-CN'],
    ['system', ['zh-Hans-CN'], [], 'zh-CN'],
    ['system', ['nn-NO'], [], 'nb'],
    ['system', ['no'], [], 'nb'],
    ['system', ['nb_NO'], [], 'nb'],
    ['system', ['en-GB'], [], 'en'],
    // The primary subtag is compared as written: "EN-us" names nothing and the next candidate counts.
    ['system', ['EN-us', 'de-AT'], [], 'de'],
    ['system', ['xx-YY', 'C'], ['ko-KR'], 'ko'],
    ['system', [], ['ru-RU', 'en'], 'ru'],
    ['system', [], [], 'en'],
    ['system', ['xx', 'EN-us'], ['tlh'], 'en'],
  ])('setting %s with %j then %j gives %s', (setting, system, preferred, expected) => {
    expect(resolveLanguage(setting, system, preferred)).toBe(expected);
  });

  it('gives every language id back when the setting names it', () => {
    for (const { id } of uiLanguages) expect(resolveLanguage(id, ['ja'], ['ko'])).toBe(id);
    expect(uiLanguages).toHaveLength(22);
  });
});

describe('help links', () => {
  it.each([
    ['en', ''],
    ['en-GB', ''],
    ['es', 'es'],
    ['es-MX', 'es-mx'],
    ['es_mx', 'es-mx'],
    ['es-AR', 'es'],
    ['pt', 'pt-br'],
    ['pt-BR', 'pt-br'],
    ['pt-PT', 'pt-pt'],
    ['nb', 'no'],
    ['nn-NO', 'no'],
    ['zh-CN', 'zh-hans'],
    ['zh-TW', 'zh-hant'],
    ['zh_Hant', 'zh-hant'],
    ['ZH-hk', 'zh-hant'],
    ['DE', 'de'],
    ['id', 'id'],
    ['nl', ''],
  ])('%s uses the folder "%s"', (lang, folder) => {
    expect(helpLangPath(lang)).toBe(folder);
  });

  it.each([
    ['es-MX', 'privacy', undefined, 'es-mx/calendar/guia/privacidad/'],
    ['en', 'index', undefined, 'calendar/guide/'],
    ['nb', 'trash', undefined, 'no/calendar/guide/trash-and-undo/'],
    ['zh-TW', 'index', undefined, 'zh-hant/calendar/guide/'],
    ['es', 'caldav', 'fastmail', 'es/calendar/guia/caldav-y-enlaces-ics/#fastmail'],
    ['pt-PT', 'start', undefined, 'pt-pt/calendar/guide/getting-started/'],
  ] as const)('helpUrl(%s, %s, %s) is the root then %s', (lang, topic, anchor, rest) => {
    expect(helpUrl(lang, topic, anchor)).toBe(HELP_SITE_ROOT + rest);
  });

  it('finds the folder of every interface language from its id', () => {
    for (const { id, helpFolder } of uiLanguages) expect(helpLangPath(id), id).toBe(helpFolder);
  });

  it('defaults to the index page and sits on a secure address', () => {
    expect(helpUrl('zh-TW')).toBe(`${HELP_SITE_ROOT}zh-hant/calendar/guide/`);
    expect(HELP_SITE_ROOT).toMatch(/^https:\/\/.+\/$/);
  });
});
