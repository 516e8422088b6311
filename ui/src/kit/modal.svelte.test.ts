import { createRawSnippet, flushSync, mount, tick, unmount } from 'svelte';
import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest';
import { newEventRequest } from '../app/actions';
import { installFakeShell } from '../app/fakeShell';
import { appStore, initialAppStore } from '../app/store.svelte';
import EventEditor from '../editor/EventEditor.svelte';
import ImportPreview from '../import/ImportPreview.svelte';
import { calendar, stubAnimations } from '../views/fixtures';
import Dialog from './Dialog.svelte';

beforeAll(stubAnimations);

beforeEach(() => {
  Object.assign(appStore, initialAppStore());
  appStore.calendars = [calendar('local:personal', 'azul', 'Personal')];
  appStore.defaultCalendar = 'local:personal';
  installFakeShell({ instances: () => [], invitations: () => [] });
});

afterEach(() => {
  delete window.__zcShell;
  document.body.innerHTML = '';
});

const host = () => document.body.appendChild(document.createElement('div'));

/** A press on `down` let go on `up`: the click goes to the nearest element holding both, as a browser does. */
function press(down: Element, up: Element) {
  down.dispatchEvent(new MouseEvent('mousedown', { bubbles: true }));
  up.dispatchEvent(new MouseEvent('mouseup', { bubbles: true }));
  let common: Element | null = down;
  while (common && !common.contains(up)) common = common.parentElement;
  common?.dispatchEvent(new MouseEvent('click', { bubbles: true }));
  flushSync();
}

function key(element: EventTarget, init: KeyboardEventInit): KeyboardEvent {
  const event = new KeyboardEvent('keydown', { bubbles: true, cancelable: true, ...init });
  element.dispatchEvent(event);
  flushSync();
  return event;
}

interface Opened {
  isOpen: () => boolean;
  field: () => HTMLElement;
  backdrop: () => HTMLElement;
  close: () => Promise<void>;
}

function openDialog(): Opened {
  const state = $state({ open: true });
  const dialog = mount(Dialog, {
    target: host(),
    props: {
      get open() {
        return state.open;
      },
      set open(value: boolean) {
        state.open = value;
      },
      title: 'Nombre',
      children: createRawSnippet(() => ({ render: () => '<div><input id="campo" value="texto largo" /></div>' })),
    },
  });
  flushSync();
  return {
    isOpen: () => state.open,
    field: () => document.getElementById('campo')!,
    backdrop: () => document.querySelector<HTMLElement>('.scrim')!,
    close: () => unmount(dialog),
  };
}

function openPreview(): Opened {
  appStore.importPreview = {
    drafts: [{
      calendarId: 'local:personal', summary: 'Dentista', location: '', description: '', allDay: false,
      start: '2026-03-12T10:30:00', end: '2026-03-12T11:00:00', tzid: null, rrule: null, alarms: [], attendees: [], free: false,
    }],
    previewId: 1,
  };
  const preview = mount(ImportPreview, { target: host() });
  flushSync();
  return {
    isOpen: () => appStore.importPreview !== null,
    field: () => document.querySelector<HTMLElement>('.imp select')!,
    backdrop: () => document.querySelector<HTMLElement>('.imp-scrim')!,
    close: () => unmount(preview),
  };
}

function openEditor(): Opened {
  appStore.editor = newEventRequest(new Date(2026, 2, 12, 10));
  const editor = mount(EventEditor, { target: host() });
  flushSync();
  return {
    isOpen: () => appStore.editor !== null,
    field: () => document.querySelector<HTMLElement>('.editor input[aria-label="Add a title"]')!,
    backdrop: () => document.querySelector<HTMLElement>('.backdrop')!,
    close: () => unmount(editor),
  };
}

describe('modal behaviour', () => {
  it.each([
    ['the kit dialog', openDialog],
    ['the import preview', openPreview],
    ['the event editor', openEditor],
  ])('%s closes only on a press that begins and ends on the backdrop', async (_, opener) => {
    const opened = opener();
    await tick();
    const box = opened.backdrop().querySelector('[aria-modal="true"]')!;

    press(opened.field(), opened.backdrop()); // a text selection dragged out of a field
    expect(opened.isOpen()).toBe(true);
    press(opened.backdrop(), box); // pressed outside, let go inside
    expect(opened.isOpen()).toBe(true);
    press(box, box);
    expect(opened.isOpen()).toBe(true);
    press(opened.backdrop(), opened.backdrop());
    expect(opened.isOpen()).toBe(false);
    await opened.close();
  });

  it.each([
    ['the kit dialog', openDialog],
    ['the import preview', openPreview],
    ['the event editor', openEditor],
  ])('%s keeps Tab inside, even after focus fell to the page, and closes on Escape', async (_, opener) => {
    const opener$ = document.body.appendChild(document.createElement('button'));
    opener$.focus();
    const opened = opener();
    await tick();
    const box = opened.backdrop().querySelector<HTMLElement>('[aria-modal="true"]')!;
    expect(box.contains(document.activeElement)).toBe(true);

    // A press on the backdrop leaves focus on the page: Tab brings it back into the box.
    (document.activeElement as HTMLElement).blur();
    expect(key(document.body, { key: 'Tab' }).defaultPrevented).toBe(true);
    expect(box.contains(document.activeElement)).toBe(true);

    const beneath = vi.fn();
    window.addEventListener('keydown', beneath);
    key(document.body, { key: 'Escape' });
    window.removeEventListener('keydown', beneath);
    expect(beneath).not.toHaveBeenCalled();
    expect(opened.isOpen()).toBe(false);
    await opened.close();
    expect(document.activeElement).toBe(opener$);
  });

  it('gives the keys to the topmost dialog only, and back to the one beneath once it is gone', async () => {
    const lower = openDialog();
    await tick();
    const upper = openPreview();
    await tick();
    const select = upper.field();
    select.focus();

    key(select, { key: 'Escape' });
    expect(upper.isOpen()).toBe(false);
    expect(lower.isOpen()).toBe(true);
    await upper.close();
    expect(document.activeElement).toBe(lower.field());

    key(document.activeElement!, { key: 'Escape' });
    expect(lower.isOpen()).toBe(false);
    await lower.close();
  });
});
