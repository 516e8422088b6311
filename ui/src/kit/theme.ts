// Theming: which token set and which accent apply, and the root attributes that select them. The style
// sheet (tokens.css) does the work; these functions set its switches and state its outcome, which the
// settings view and the tests read.

export type ThemeSetting = 'light' | 'dark' | 'system' | string;
export type Scheme = 'light' | 'dark';

export interface ThemeOutcome {
  /** The colour tokens in force. */
  scheme: Scheme;
  /** The accent in force on the root element. */
  accent: string;
  /** Whether that accent takes its dark values. */
  accentScheme: Scheme;
}

/** The value of the root's `data-theme` for a setting: "light" or "dark", or null (attribute removed) for
 *  "system" and anything unknown, so that the system's scheme decides. */
export function themeAttribute(setting: ThemeSetting | undefined | null): Scheme | null {
  return setting === 'light' || setting === 'dark' ? setting : null;
}

/**
 * What the style sheet gives the root element of an application `app` whose accent is `appAccent`: an
 * explicit theme brings the application's accent in that scheme; the theme left to the system on a dark
 * system gives the dark tokens with the dark azul accent (the dark rule for the root is more specific than
 * the light accent rules, and the dark accent rules need `data-theme`).
 */
export function resolveTheme(setting: ThemeSetting | undefined | null, systemDark: boolean, appAccent: string): ThemeOutcome {
  const attribute = themeAttribute(setting);
  if (attribute) return { scheme: attribute, accent: appAccent, accentScheme: attribute };
  if (systemDark) return { scheme: 'dark', accent: 'azul', accentScheme: 'dark' };
  return { scheme: 'light', accent: appAccent, accentScheme: 'light' };
}

/** Sets or removes `data-theme` on the root element for a theme setting. */
export function applyTheme(setting: ThemeSetting | undefined | null, root: HTMLElement = document.documentElement): void {
  const attribute = themeAttribute(setting);
  if (attribute) root.setAttribute('data-theme', attribute);
  else root.removeAttribute('data-theme');
}

/** Sets `data-reduce-motion` on the root element: "true" when the setting is on, else "false". */
export function applyReduceMotion(on: unknown, root: HTMLElement = document.documentElement): void {
  root.setAttribute('data-reduce-motion', on === true ? 'true' : 'false');
}

/** Sets `data-os` on the root element (the style sheet switches the font stack on "windows"). */
export function applyPlatform(platform: string, root: HTMLElement = document.documentElement): void {
  root.setAttribute('data-os', platform);
}
