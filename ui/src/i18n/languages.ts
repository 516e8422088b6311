// The interface languages, how one is chosen from the settings and the system, and the addresses of the
// user guide on the maker's help site. Pure functions of their arguments: the reactive current locale
// lives in locale.svelte.ts.

/** One interface language: its id (also the name of its message table), the name its own speakers
 *  read in the language menu, the plural categories its table carries beyond "one" and "other", and
 *  its folder on the help site ("" for the English guide at the root). */
export interface UiLanguage {
  id: string;
  name: string;
  extraPlurals: readonly string[];
  helpFolder: string;
}

/** The interface languages in menu order. */
export const uiLanguages: readonly UiLanguage[] = [
  { id: 'en', name: 'English', extraPlurals: [], helpFolder: '' },
  { id: 'es', name: 'Español (España)', extraPlurals: [], helpFolder: 'es' },
  { id: 'es-MX', name: 'Español (México)', extraPlurals: [], helpFolder: 'es-mx' },
  { id: 'pt-BR', name: 'Português (Brasil)', extraPlurals: [], helpFolder: 'pt-br' },
  { id: 'pt-PT', name: 'Português (Portugal)', extraPlurals: [], helpFolder: 'pt-pt' },
  { id: 'fr', name: 'Français', extraPlurals: [], helpFolder: 'fr' },
  { id: 'de', name: 'Deutsch', extraPlurals: [], helpFolder: 'de' },
  { id: 'it', name: 'Italiano', extraPlurals: [], helpFolder: 'it' },
  { id: 'nb', name: 'Norsk bokmål', extraPlurals: [], helpFolder: 'no' },
  { id: 'sv', name: 'Svenska', extraPlurals: [], helpFolder: 'sv' },
  { id: 'da', name: 'Dansk', extraPlurals: [], helpFolder: 'da' },
  { id: 'pl', name: 'Polski', extraPlurals: ['few', 'many'], helpFolder: 'pl' },
  { id: 'ro', name: 'Română', extraPlurals: ['few'], helpFolder: 'ro' },
  { id: 'tr', name: 'Türkçe', extraPlurals: [], helpFolder: 'tr' },
  { id: 'ru', name: 'Русский', extraPlurals: ['few', 'many'], helpFolder: 'ru' },
  { id: 'hi', name: 'हिन्दी', extraPlurals: [], helpFolder: 'hi' },
  { id: 'ja', name: '日本語', extraPlurals: [], helpFolder: 'ja' },
  { id: 'ko', name: '한국어', extraPlurals: [], helpFolder: 'ko' },
  { id: 'zh-CN', name: '简体中文', extraPlurals: [], helpFolder: 'zh-hans' },
  { id: 'zh-TW', name: '繁體中文', extraPlurals: [], helpFolder: 'zh-hant' },
  { id: 'vi', name: 'Tiếng Việt', extraPlurals: [], helpFolder: 'vi' },
  { id: 'id', name: 'Bahasa Indonesia', extraPlurals: [], helpFolder: 'id' },
];

const languageIds: ReadonlySet<string> = new Set(uiLanguages.map((l) => l.id));

/** Whether a text is exactly one of the interface language ids. */
export function isUiLanguage(id: string): boolean {
  return languageIds.has(id);
}

/** The locale handed to Intl for a language: Spanish of Spain is named in full so that Intl does not
 *  take "es" for the whole Spanish-speaking world. */
export function localeOf(lang: string): string {
  return lang === 'es' ? 'es-ES' : lang;
}

const americanSpanish = new Set([
  'MX', 'US', 'AR', 'CO', 'CL', 'PE', 'VE', 'EC', 'GT', 'CU', 'BO', 'DO', 'HN', 'PY', 'SV', 'NI', 'CR', 'PA',
  'UY', 'PR', '419',
]);

/** The language one system tag names, or null when it names none of ours. The primary subtag is
 *  compared with its case as written: a tag such as "EN-us" names nothing. */
function languageOfTag(raw: string): string | null {
  const tag = raw.replace('_', '-');
  if (isUiLanguage(tag)) return tag;
  const hyphen = tag.indexOf('-');
  const primary = hyphen < 0 ? tag : tag.slice(0, hyphen);
  const upper = tag.toUpperCase();
  switch (primary) {
    case 'es': {
      const last = upper.lastIndexOf('-');
      return last >= 0 && americanSpanish.has(upper.slice(last + 1)) ? 'es-MX' : 'es';
    }
    case 'pt':
      return upper.endsWith('-PT') ? 'pt-PT' : 'pt-BR';
    case 'zh':
      return ['-TW', '-HK', '-MO', '-HANT'].some((mark) => upper.includes(mark)) ? 'zh-TW' : 'zh-CN';
    case 'no':
    case 'nn':
      return 'nb';
    default:
      return isUiLanguage(primary) ? primary : null;
  }
}

/** The system's preferred languages as the web view reports them; none outside a browser. */
function browserLanguages(): readonly string[] {
  if (typeof navigator === 'undefined') return [];
  if (navigator.languages && navigator.languages.length > 0) return navigator.languages;
  return navigator.language ? [navigator.language] : [];
}

/**
 * The interface language for a `language` setting: the setting itself when it is exactly one of the
 * ids; otherwise the first of the system languages (`systemLangs`, then the web view's preferred
 * languages) that names one of ours; "en" when none does.
 */
export function resolveLanguage(
  setting: string | null | undefined,
  systemLangs: readonly string[],
  preferred: readonly string[] = browserLanguages(),
): string {
  if (setting && setting !== 'system' && isUiLanguage(setting)) return setting;
  for (const candidate of [...systemLangs, ...preferred]) {
    const found = languageOfTag(candidate);
    if (found) return found;
  }
  return 'en';
}

/** The user guide's topics with their page paths in English and in Spanish. */
export const helpPages = {
  index: { en: '', es: '' },
  start: { en: 'getting-started/', es: 'primeros-pasos/' },
  google: { en: 'google-calendar/', es: 'google-calendar/' },
  microsoft: { en: 'microsoft-365-and-outlook/', es: 'microsoft-365-y-outlook/' },
  icloud: { en: 'icloud/', es: 'icloud/' },
  caldav: { en: 'caldav-and-ics-links/', es: 'caldav-y-enlaces-ics/' },
  events: { en: 'events-and-repeats/', es: 'eventos-y-repeticiones/' },
  invites: { en: 'invitations/', es: 'invitaciones/' },
  trash: { en: 'trash-and-undo/', es: 'papelera-y-deshacer/' },
  privacy: { en: 'privacy/', es: 'privacidad/' },
  updates: { en: 'updates-and-settings/', es: 'actualizaciones-y-ajustes/' },
} as const;

export type HelpTopic = keyof typeof helpPages;

/** The root of the maker's help site. */
export const HELP_SITE_ROOT = 'https://help.karvonix.com/';

const ownHelpFolders = new Set(['fr', 'de', 'it', 'da', 'sv', 'pl', 'ro', 'ru', 'tr', 'hi', 'ja', 'ko', 'vi', 'id']);

/** The help site's folder for a language tag: "" for English and for languages the guide lacks. */
export function helpLangPath(lang: string): string {
  const cut = lang.search(/[-_]/);
  const language = (cut < 0 ? lang : lang.slice(0, cut)).toLowerCase();
  const region = cut < 0 ? '' : lang.slice(cut + 1).toUpperCase();
  switch (language) {
    case 'es':
      return region === 'MX' ? 'es-mx' : 'es';
    case 'pt':
      return region === 'PT' ? 'pt-pt' : 'pt-br';
    case 'nb':
    case 'no':
    case 'nn':
      return 'no';
    case 'zh':
      return ['TW', 'HK', 'MO', 'HANT'].includes(region) ? 'zh-hant' : 'zh-hans';
    default:
      return ownHelpFolders.has(language) ? language : '';
  }
}

/** The address of a topic of the user guide in a language, with an optional anchor. */
export function helpUrl(lang: string, topic: HelpTopic = 'index', anchor?: string): string {
  const folder = helpLangPath(lang);
  const spanish = folder.startsWith('es');
  const page = spanish ? helpPages[topic].es : helpPages[topic].en;
  const base = `${HELP_SITE_ROOT}${folder ? `${folder}/` : ''}calendar/${spanish ? 'guia/' : 'guide/'}${page}`;
  return anchor ? `${base}#${anchor}` : base;
}
