// Colour arithmetic for checking the palette: the same blending the style sheet asks of the browser
// (`color-mix(in srgb, …)` and a translucent colour drawn over another) and the contrast ratio that
// accessibility checkers measure, so that every pairing of the tokens can be checked without a window.

/** A colour as red, green and blue from 0 to 255 and alpha from 0 to 1. */
export interface Rgba {
  r: number;
  g: number;
  b: number;
  a: number;
}

/** Reads "#rgb", "#rgba", "#rrggbb" or "#rrggbbaa"; throws on anything else (a palette typo must fail). */
export function parseHex(text: string): Rgba {
  const m = /^#([0-9a-f]{3,4}|[0-9a-f]{6}|[0-9a-f]{8})$/i.exec(text.trim());
  if (!m) throw new Error(`not a hex colour: ${text}`);
  let hex = m[1];
  if (hex.length <= 4) hex = [...hex].map((c) => c + c).join('');
  const byte = (i: number) => parseInt(hex.slice(i, i + 2), 16);
  return { r: byte(0), g: byte(2), b: byte(4), a: hex.length === 8 ? byte(6) / 255 : 1 };
}

/** `color-mix(in srgb, a, b share)`: `share` (0..1) of `b` and the rest of `a`, alpha premultiplied. */
export function mixSrgb(a: Rgba, b: Rgba, share: number): Rgba {
  const wa = 1 - share;
  const alpha = a.a * wa + b.a * share;
  if (alpha === 0) return { r: 0, g: 0, b: 0, a: 0 };
  const channel = (x: number, y: number) => (x * a.a * wa + y * b.a * share) / alpha;
  return { r: channel(a.r, b.r), g: channel(a.g, b.g), b: channel(a.b, b.b), a: alpha };
}

/** `top` drawn over `under` (source-over); the result is as opaque as the two together. */
export function over(top: Rgba, under: Rgba): Rgba {
  const a = top.a + under.a * (1 - top.a);
  if (a === 0) return { r: 0, g: 0, b: 0, a: 0 };
  const channel = (x: number, y: number) => (x * top.a + y * under.a * (1 - top.a)) / a;
  return { r: channel(top.r, under.r), g: channel(top.g, under.g), b: channel(top.b, under.b), a };
}

function luminance(c: Rgba): number {
  const linear = (v: number) => {
    const s = v / 255;
    return s <= 0.04045 ? s / 12.92 : ((s + 0.055) / 1.055) ** 2.4;
  };
  return 0.2126 * linear(c.r) + 0.7152 * linear(c.g) + 0.0722 * linear(c.b);
}

/** The contrast ratio (1 to 21) of two opaque colours; text must be drawn over its background first. */
export function contrastRatio(x: Rgba, y: Rgba): number {
  const [hi, lo] = [luminance(x), luminance(y)].sort((p, q) => q - p);
  return (hi + 0.05) / (lo + 0.05);
}

/**
 * Resolves the colour expressions the style sheets use: a hex colour, `var(--name)` looked up in
 * `vars` (itself resolved), and `color-mix(in srgb, A [p%], B [q%])` with the missing share the rest of
 * 100 %. Throws on anything else or on an unknown variable.
 */
export function resolveColor(expr: string, vars: Record<string, string>, depth = 0): Rgba {
  if (depth > 8) throw new Error(`variables nested too deep: ${expr}`);
  const text = expr.trim();
  if (text.startsWith('#')) return parseHex(text);
  const variable = /^var\((--[\w-]+)\)$/.exec(text);
  if (variable) {
    const value = vars[variable[1]];
    if (value === undefined) throw new Error(`unknown variable ${variable[1]}`);
    return resolveColor(value, vars, depth + 1);
  }
  const mix = /^color-mix\(\s*in srgb\s*,(.*)\)$/.exec(text);
  if (mix) {
    const parts = splitTopLevel(mix[1]);
    if (parts.length !== 2) throw new Error(`color-mix needs two colours: ${expr}`);
    const [a, b] = parts.map((part) => {
      const m = /^(.*?)(?:\s+([\d.]+)%)?$/.exec(part.trim())!;
      return { colour: resolveColor(m[1], vars, depth + 1), share: m[2] === undefined ? null : Number(m[2]) / 100 };
    });
    const shareOfB =
      a.share !== null && b.share !== null ? b.share / (a.share + b.share) : (b.share ?? (a.share === null ? 0.5 : 1 - a.share));
    return mixSrgb(a.colour, b.colour, shareOfB);
  }
  throw new Error(`not a colour this check reads: ${expr}`);
}

function splitTopLevel(text: string): string[] {
  const parts: string[] = [];
  let depth = 0;
  let start = 0;
  for (let i = 0; i < text.length; i++) {
    if (text[i] === '(') depth++;
    else if (text[i] === ')') depth--;
    else if (text[i] === ',' && depth === 0) {
      parts.push(text.slice(start, i));
      start = i + 1;
    }
  }
  parts.push(text.slice(start));
  return parts;
}
