// Theming: the root attributes that switch the style sheet (tokens.css). "light" and "dark" force a
// scheme; with no data-theme the system's scheme decides. On a dark system with the theme left to it, the
// tokens are dark and the accent is the dark azul set, since the dark root rule outranks the light accent
// rules and the dark accent rules need data-theme.

export type ThemeSetting = 'light' | 'dark' | 'system' | string;
export type Scheme = 'light' | 'dark';

/** The value of the root's `data-theme` for a setting: "light" or "dark", or null (attribute removed) for
 *  "system" and anything unknown, so that the system's scheme decides. */
export function themeAttribute(setting: ThemeSetting | undefined | null): Scheme | null {
  return setting === 'light' || setting === 'dark' ? setting : null;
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
