import { createRawSnippet, flushSync, mount, tick, unmount } from 'svelte';
import { afterEach, beforeAll, describe, expect, it, vi } from 'vitest';
import AppRail from './AppRail.svelte';
import Dialog from './Dialog.svelte';
import Icon from './Icon.svelte';
import IconButton from './IconButton.svelte';
import { fluentGlyphs } from './glyphs/fluent';
import { zeltoGlyphs } from './glyphs/zelto';
import { siblingApps } from './siblings';

// jsdom has no Web Animations; the transitions only need an animation that reports its end.
beforeAll(() => {
  Element.prototype.animate ??= function animate() {
    const animation = { onfinish: null as null | (() => void), cancel() {}, play() {}, pause() {}, currentTime: 0 };
    setTimeout(() => animation.onfinish?.(), 0);
    return animation as unknown as Animation;
  };
});

afterEach(() => {
  document.body.innerHTML = '';
});

/** Lets the closing transition end and the dialog leave the page. */
async function settle() {
  flushSync();
  await vi.waitFor(() => {
    flushSync();
    expect(document.querySelector('[role=dialog]')).toBeNull();
  });
}

function target(): HTMLElement {
  return document.body.appendChild(document.createElement('div'));
}

function key(element: Element, init: KeyboardEventInit): KeyboardEvent {
  const event = new KeyboardEvent('keydown', { bubbles: true, cancelable: true, ...init });
  element.dispatchEvent(event);
  return event;
}

/** A press that begins and ends on the scrim itself. */
function pressScrim() {
  const scrim = document.querySelector('.scrim')!;
  scrim.dispatchEvent(new MouseEvent('mousedown', { bubbles: true }));
  scrim.dispatchEvent(new MouseEvent('mouseup', { bubbles: true }));
  scrim.dispatchEvent(new MouseEvent('click', { bubbles: true }));
}

const raw = (html: string) => createRawSnippet(() => ({ render: () => html }));

describe('Dialog', () => {
  async function openDialog(body: string, props: Record<string, unknown> = {}) {
    const opener = document.body.appendChild(document.createElement('button'));
    opener.textContent = 'abrir';
    opener.focus();
    const onclose = vi.fn();
    const state = $state({ open: true });
    const dialog = mount(Dialog, {
      target: target(),
      props: {
        get open() {
          return state.open;
        },
        set open(value: boolean) {
          state.open = value;
        },
        title: 'Título',
        onclose,
        children: raw(body),
        actions: raw('<div><button type="button" id="cancel">No</button><button type="button" id="ok" class="primary">Sí</button><button type="button" id="off" disabled>Off</button></div>'),
        ...props,
      },
    });
    flushSync();
    await tick();
    await tick();
    const box = document.querySelector<HTMLElement>('[role=dialog]');
    if (!box) throw new Error('the dialog did not open');
    return { opener, onclose, state, dialog, box };
  }

  it('focuses the first field, wraps Tab at both ends past a disabled button, and returns focus on Escape', async () => {
    const { opener, onclose, state, dialog, box } = await openDialog('<div><input id="name" /></div>');
    const name = document.getElementById('name');
    expect(document.activeElement).toBe(name);
    expect(box.getAttribute('aria-modal')).toBe('true');
    expect(document.getElementById(box.getAttribute('aria-labelledby') ?? '')?.textContent).toBe('Título');

    document.getElementById('ok')?.focus();
    expect(key(document.activeElement!, { key: 'Tab' }).defaultPrevented).toBe(true);
    expect(document.activeElement).toBe(name);
    key(name!, { key: 'Tab', shiftKey: true });
    expect(document.activeElement?.id).toBe('ok');
    document.getElementById('cancel')?.focus();
    expect(key(document.activeElement!, { key: 'Tab' }).defaultPrevented).toBe(false);

    const outside = vi.fn();
    window.addEventListener('keydown', outside);
    key(document.activeElement!, { key: 'Escape' });
    window.removeEventListener('keydown', outside);
    await settle();
    expect(outside).not.toHaveBeenCalled();
    expect(state.open).toBe(false);
    expect(onclose).toHaveBeenCalledOnce();
    expect(document.activeElement).toBe(opener);
    await unmount(dialog);
  });

  it('takes a radio group as one stop: Shift+Tab from its chosen button wraps to the last button, Tab comes back to it', async () => {
    const radios = ['a', 'b', 'c'].map((v) => `<input type="radio" name="scope" value="${v}"${v === 'a' ? ' autofocus' : ''}>`);
    const { dialog } = await openDialog(`<div>${radios.join('')}</div>`);
    const [a, b] = [...document.querySelectorAll<HTMLInputElement>('input[type=radio]')];
    expect(document.activeElement).toBe(a);
    b!.checked = true;
    b!.focus();
    expect(key(b!, { key: 'Tab', shiftKey: true }).defaultPrevented).toBe(true);
    expect(document.activeElement?.id).toBe('ok');
    key(document.activeElement!, { key: 'Tab' });
    expect(document.activeElement).toBe(b);
    expect(key(b!, { key: 'Tab' }).defaultPrevented).toBe(false);
    await unmount(dialog);
  });

  it('focuses the primary button when there is no field, and stays open on Escape and scrim clicks when not dismissable', async () => {
    const { onclose, state, dialog } = await openDialog('<p>Texto</p>', { dismissable: false });
    expect(document.activeElement?.id).toBe('ok');
    key(document.activeElement!, { key: 'Escape' });
    pressScrim();
    flushSync();
    expect(state.open).toBe(true);
    expect(onclose).not.toHaveBeenCalled();
    await unmount(dialog);
  });

  it('closes on a click on the scrim but not on one inside the box', async () => {
    const { state, dialog, box } = await openDialog('<p>Texto</p>');
    box.dispatchEvent(new MouseEvent('click', { bubbles: true }));
    flushSync();
    expect(state.open).toBe(true);
    pressScrim();
    await settle();
    expect(state.open).toBe(false);
    await unmount(dialog);
  });
});

describe('IconButton and Icon', () => {
  it('names an icon-only button by its label and marks it pressed only when active', () => {
    const button = mount(IconButton, { target: target(), props: { icon: 'settings', label: 'Ajustes', active: true } });
    flushSync();
    const element = document.querySelector('button.ib');
    expect(element?.getAttribute('aria-label')).toBe('Ajustes');
    expect(element?.getAttribute('title')).toBe('Ajustes');
    expect(element?.getAttribute('aria-pressed')).toBe('true');
    expect(element?.querySelector('svg')?.getAttribute('aria-hidden')).toBe('true');
    void unmount(button);
  });

  it('draws an empty image of the same size for a name the set lacks', () => {
    const icon = mount(Icon, { target: target(), props: { name: 'no_such_glyph', set: 'zelto', size: 24 } });
    flushSync();
    const svg = document.querySelector('svg.zelto-ic');
    expect(svg?.getAttribute('width')).toBe('24');
    expect(svg?.getAttribute('viewBox')).toBe('0 0 24 24');
    expect(svg?.children).toHaveLength(0);
    void unmount(icon);
  });

  it('has every glyph the interface draws in both sets', () => {
    for (const [name, paths] of Object.entries(fluentGlyphs)) {
      expect(paths.length, name).toBeGreaterThan(0);
      for (const d of paths) expect(d, name).toMatch(/^[Mm][\d.\s-]/);
    }
    expect(Object.keys(fluentGlyphs)).toHaveLength(32);
    for (const app of siblingApps) expect(zeltoGlyphs[app.glyph], app.glyph).toBeDefined();
  });
});

describe('AppRail', () => {
  it('draws nothing for the active application alone, and opens only the other entries', () => {
    const alone = mount(AppRail, { target: target(), props: { apps: [{ id: 'calendar' }], active: 'calendar' } });
    flushSync();
    expect(document.querySelector('nav.rail')).toBeNull();
    void unmount(alone);

    const onopen = vi.fn();
    const rail = mount(AppRail, {
      target: target(),
      props: { apps: [{ id: 'mail', badge: 120 }, { id: 'calendar', badge: 3 }, { id: 'note', title: 'Notas' }], active: 'calendar', onopen },
    });
    flushSync();
    const buttons = [...document.querySelectorAll<HTMLButtonElement>('button.rb')];
    expect(buttons.map((b) => b.getAttribute('aria-label'))).toEqual(['Zelto Mail', 'Zelto Calendar', 'Notas']);
    expect(buttons.map((b) => b.querySelector('.count')?.textContent ?? '')).toEqual(['99+', '3', '']);
    expect(buttons[1]!.getAttribute('aria-current')).toBe('page');
    buttons[1]!.click();
    buttons[0]!.click();
    expect(onopen.mock.calls).toEqual([['mail']]);
    void unmount(rail);
  });
});
