// The views from the keyboard alone, in the real window: the shell's shortcuts in the day, week, month
// and agenda views, their silence while the person types or a dialog holds the keyboard, every control
// reached with Tab and showing where the focus is, the event card opened with Enter and closed with
// Escape, and the scope dialog taking the focus and giving it back. Every key goes through WebDriver's
// key actions, as a person's would. Screenshots of focused states are saved as artifacts.

import assert from 'node:assert/strict';
import { mkdir, rm } from 'node:fs/promises';
import os from 'node:os';
import path from 'node:path';
import { after, before, test } from 'node:test';

import { startProgram, tempRoot } from './webdriver.mjs';

const program = process.env.ZC_PROGRAM;
const artifacts = process.env.ZC_E2E_ARTIFACTS ?? os.tmpdir();

// Wednesday 18 March 2026, 10:00 in Madrid.
const FAKE_NOW = '2026-03-18T09:00:00Z';

const KEY = {
  Tab: '\uE004',
  Enter: '\uE007',
  Shift: '\uE008',
  Control: '\uE009',
  Escape: '\uE00C',
  ArrowLeft: '\uE012',
  ArrowRight: '\uE014',
  ArrowDown: '\uE015',
  Delete: '\uE017',
};

let root;
let driver;
let session;

function draft(summary, start, end, extra = {}) {
  return { calendarId: 'local:personal', summary, location: '', description: '', allDay: false, start, end,
    tzid: null, rrule: null, alarms: [], attendees: [], free: false, ...extra };
}

async function invoke(cmd, args = {}) {
  const reply = await session.invoke(cmd, args);
  assert.equal(reply.ok, true, `${cmd}: ${reply.error}`);
  return reply.value;
}

/** Presses each key in turn (a string is one key; an array is a chord, held together). */
function press(...keys) {
  const actions = [];
  for (const key of keys) {
    const chord = Array.isArray(key) ? key : [key];
    for (const k of chord) actions.push({ type: 'keyDown', value: KEY[k] ?? k });
    for (const k of [...chord].reverse()) actions.push({ type: 'keyUp', value: KEY[k] ?? k });
  }
  return session.command('POST', '/actions', { actions: [{ type: 'key', id: 'kbd', actions }] });
}

/** What the page shows: the view, the header title, the selected tab and whether a card or dialog is up. */
function shown() {
  return session.executeSync(
    `return { view: document.querySelector('.view')?.dataset.view ?? null,
              title: document.querySelector('.hd .title')?.textContent.trim() ?? null,
              tab: document.querySelector('.hd [role=tab][aria-selected=true]')?.textContent.trim() ?? null,
              card: !!document.querySelector('.pnl'), dialog: !!document.querySelector('.dlg') };`);
}

/** Waits until the view `name` is shown and has finished coming in. */
function viewIs(name) {
  return session.waitFor(`return document.querySelector('.view')?.dataset.view === ${JSON.stringify(name)}
    && document.querySelector('.view').getAnimations().length === 0`, { timeout: 8000 });
}

/** Waits until the header's title is `title`. */
function titleIs(title) {
  return session.waitFor(`return document.querySelector('.hd .title')?.textContent.trim() === ${JSON.stringify(title)}`);
}

/** Waits until the header's title is none of `titles`; answers it. */
function titleNot(...titles) {
  return session.waitFor(`const t = document.querySelector('.hd .title')?.textContent.trim();
    return t && !${JSON.stringify(titles)}.includes(t) ? t : null;`);
}

/** The focused element (null for the page itself): its name or text, whether it lies in the card or
 *  the dialog, and the colour of its outline when it has one. */
function focused() {
  return session.executeSync(`
    const el = document.activeElement;
    if (!el || el === document.body) return null;
    const cs = getComputedStyle(el);
    return { text: (el.getAttribute('aria-label') || el.textContent).replace(/\\s+/g, ' ').trim().slice(0, 60),
             inCard: !!el.closest('.pnl'), inDialog: !!el.closest('.dlg'),
             outline: cs.outlineStyle !== 'none' && parseFloat(cs.outlineWidth) >= 1 ? cs.outlineColor : null };`);
}

// Runs in the page (sent as source): logs every element that takes the focus, with its mark from
// markControls (or null), whether it matches the element a tabTo is looking for, and whether a focus
// indicator can be seen: an outline of its own, or a shadow on it or its parent that differs from the
// one noted before the focus came.
function focusRecorder() {
  window.__focusLog = [];
  if (window.__focusRecorder) return true;
  window.__focusRecorder = true;
  document.addEventListener('focusin', (event) => {
    const el = event.target;
    if (!(el instanceof HTMLElement)) return;
    const want = window.__focusWant;
    const entry = {
      key: el.dataset.k ?? null,
      match: !!want && el.matches(want.selector) && el.textContent.includes(want.text),
      text: (el.getAttribute('aria-label') || el.textContent).replace(/\s+/g, ' ').trim().slice(0, 40),
    };
    window.__focusLog.push(entry);
    // Looked at once the interface has answered the focus (a component may restyle a wrapper).
    queueMicrotask(() => {
      const cs = getComputedStyle(el);
      const outline = cs.outlineStyle !== 'none' && parseFloat(cs.outlineWidth) >= 1 && cs.outlineColor !== 'rgba(0, 0, 0, 0)';
      const parent = el.parentElement ? getComputedStyle(el.parentElement).boxShadow : 'none';
      const shadow = (el.dataset.shadow !== undefined && cs.boxShadow !== el.dataset.shadow)
        || (el.dataset.parentShadow !== undefined && parent !== el.dataset.parentShadow);
      entry.ring = outline || shadow;
    });
  }, true);
  return true;
}

/** Starts a fresh focus log; `want` is what a tabTo looks for. */
function recordFocus(want = null) {
  return session.executeSync(`window.__focusWant = arguments[0]; return (${focusRecorder})();`, [want]);
}

/** The focus log since recordFocus. */
function focusLog() {
  return session.executeSync('return window.__focusLog;');
}

/** Presses Tab (or Shift+Tab) `n` times in one go. */
function tabs(n, backwards = false) {
  return press(...Array.from({ length: n }, () => (backwards ? ['Shift', 'Tab'] : 'Tab')));
}

/** Moves the focus forward with Tab until it stands on the first element matching `selector` whose
 *  text contains `text`. */
async function tabTo(selector, text = '', max = 240) {
  const chunk = 25;
  for (let done = 0; done < max; done += chunk) {
    await recordFocus({ selector, text });
    await tabs(chunk);
    const hit = (await focusLog()).findIndex((entry) => entry.match);
    if (hit < 0) continue;
    if (chunk - 1 - hit > 0) await tabs(chunk - 1 - hit, true);
    const on = await session.executeSync(
      'return document.activeElement.matches(arguments[0]) && document.activeElement.textContent.includes(arguments[1]);',
      [selector, text]);
    assert.ok(on, `Shift+Tab did not come back to ${selector} "${text}"`);
    return;
  }
  throw new Error(`Tab never reached ${selector} "${text}"`);
}

/** Shows the view of `key`, moves to the event's element with Tab and opens its card with Enter. */
async function openCardFromKeyboard(key, view, selector, summary) {
  await press(key);
  await viewIs(view);
  await tabTo(selector, summary);
  await press('Enter');
  await session.waitFor('return !!document.querySelector(".pnl") && document.querySelector(".pnl").getAnimations().length === 0');
}

/** Marks every control of the title bar, the sidebar, the header and the view that Tab should reach
 *  (shown, enabled, not hidden from assistive technology), noting its shadows without the focus;
 *  answers their descriptions by mark. */
function markControls() {
  return session.executeSync(`
    document.querySelectorAll('[data-k]').forEach((el) => el.removeAttribute('data-k'));
    const selector = 'button, input, select, textarea, a[href], [tabindex]:not([tabindex="-1"])';
    const controls = [...document.querySelectorAll('.tbar, aside, .hd, .view')]
      .flatMap((region) => [...region.querySelectorAll(selector)])
      .filter((el) => !el.disabled && !el.closest('[aria-hidden=true]') && el.getClientRects().length > 0
        && getComputedStyle(el).visibility !== 'hidden');
    return controls.map((el, i) => {
      el.dataset.k = String(i);
      el.dataset.shadow = getComputedStyle(el).boxShadow;
      el.dataset.parentShadow = el.parentElement ? getComputedStyle(el.parentElement).boxShadow : 'none';
      return (el.getAttribute('aria-label') || el.textContent).replace(/\\s+/g, ' ').trim().slice(0, 40);
    });`);
}

before(async () => {
  assert.ok(program, 'ZC_PROGRAM names the program');
  await mkdir(artifacts, { recursive: true });
  root = await tempRoot('zc-e2e-keys-');
  ({ driver, session } = await startProgram({
    binary: program,
    root,
    env: { ZELTOCAL_NO_SYNC: '1', ZELTOCAL_FAKE_NOW: FAKE_NOW, TZ: 'Europe/Madrid', LANGUAGE: 'en' },
  }));
  await session.waitFor('return !!document.querySelector(".view")', { timeout: 30000 });
  await invoke('event_create', { draft: draft('Revisión', '2026-03-18T11:00:00', '2026-03-18T12:00:00') });
  await invoke('event_create', { draft: draft('Feria', '2026-03-19T00:00:00', '2026-03-19T00:00:00', { allDay: true }) });
  await invoke('event_create', {
    draft: draft('Semanal', '2026-03-17T13:00:00', '2026-03-17T14:00:00', { rrule: 'FREQ=WEEKLY;COUNT=4' }),
  });
  // Five on the 10th: more than a month cell holds, so the month shows its "+n more" button.
  for (const hour of ['08', '09', '10', '11', '12']) {
    await invoke('event_create', { draft: draft(`Turno ${hour}`, `2026-03-10T${hour}:00:00`, `2026-03-10T${hour}:30:00`) });
  }
  await session.waitFor('return document.querySelectorAll(".ev").length === 2 && !!document.querySelector(".bar")',
    { timeout: 8000 });
});

after(async () => {
  if (session) await session.close();
  if (driver) await driver.stop();
  if (root) await rm(root, { recursive: true, force: true });
});

const VIEWS = [
  // key, view, tab, title of the day, title one period on
  ['d', 'day', 'Day', 'Wednesday, March 18', 'Thursday, March 19'],
  ['w', 'week', 'Week', 'March 16 – 20', 'March 23 – 27'],
  ['m', 'month', 'Month', 'March 2026', 'April 2026'],
  ['a', 'agenda', 'Agenda', 'From March 18', 'From April 17'],
];

test('in each view its key shows it, the arrows step its period, t comes back to today and n opens the editor', async () => {
  for (const [key, view, tab, home, next] of VIEWS) {
    await press(key);
    await viewIs(view);
    assert.equal((await shown()).tab, tab);
    await titleIs(home);
    await press('ArrowRight');
    await titleIs(next);
    await press('ArrowLeft');
    await titleIs(home);
    await press('ArrowRight', 'ArrowRight');
    await titleNot(home, next);
    await press('t');
    await titleIs(home);
    await press('n');
    await session.waitFor('return !!document.activeElement?.closest("[aria-modal=true]")');
    await press('Escape');
    await session.waitFor('return !document.querySelector("[aria-modal=true]")');
  }
  // Shift is not looked at; in the invitations view the arrows do nothing and there are no period controls.
  await press(['Shift', 'w']);
  await viewIs('week');
  await press('i');
  await viewIs('invites');
  await press('ArrowRight', 'ArrowLeft', 'ArrowLeft');
  assert.equal((await shown()).title, 'Invitations');
  assert.equal(await session.executeSync('return document.querySelectorAll(".hd button").length'), 0);
  await press('w');
  await viewIs('week');
  await titleIs('March 16 – 20');
});

test('the shortcuts leave the search field alone; Escape there gives them back', async () => {
  await press(['Control', 'k']);
  await session.waitFor('return document.activeElement?.getAttribute("aria-label") === "Search events"');
  await press('m', 'd', 'n', 'ArrowLeft', 't', 'i');
  const typed = await session.executeSync('return document.activeElement.value');
  assert.equal(typed, 'mdtin'); // the arrow moved the caret
  assert.deepEqual(await shown(), { view: 'week', title: 'March 16 – 20', tab: 'Week', card: false, dialog: false });
  await press('Escape');
  await session.waitFor('return document.activeElement === document.body');
  assert.equal(await session.executeSync('return document.querySelector(".tbar input").value'), '');
  await press('m');
  await viewIs('month');
  await press('w');
  await viewIs('week');
});

for (const [key, view] of [['w', 'week'], ['d', 'day'], ['m', 'month'], ['a', 'agenda']]) {
  test(`Tab reaches every control around the ${view} view, each showing its focus`, async () => {
    await press(key);
    await viewIs(view);
    const controls = await markControls();
    if (view === 'month') assert.ok(controls.some((text) => /^\+\d+ more$/.test(text)), 'the month shows a "+n more" button');
    await recordFocus();
    await tabs(controls.length + 12);
    const log = await focusLog();
    const reached = new Set(log.map((entry) => entry.key));
    const missing = controls.filter((_, i) => !reached.has(String(i)));
    assert.deepEqual(missing, [], 'controls that Tab never reached');
    const unseen = log.filter((entry) => !entry.ring).map((entry) => entry.text);
    assert.deepEqual(unseen, [], 'focused elements without a visible focus indicator');
    if (view === 'week') {
      await tabTo('.mm .d.today');
      await session.screenshot(path.join(artifacts, 'e2e-keyboard-today-focus.png'));
      await tabTo('.hd [role=tab]', 'Month');
      await session.screenshot(path.join(artifacts, 'e2e-keyboard-tab-focus.png'));
    }
  });
}

const CARD_CASES = [
  // key, view, selector of the event's element, its title
  ['w', 'week', '.ev', 'Revisión'],
  ['w', 'week', '.bar', 'Feria'],
  ['d', 'day', '.ev', 'Revisión'],
  ['m', 'month', '.it', 'Revisión'],
  ['a', 'agenda', '.it', 'Revisión'],
];

for (const [key, view, selector, summary] of CARD_CASES) {
  test(`${view} view: Enter on ${summary} opens its card with the focus inside, Escape gives it back`, async () => {
    await openCardFromKeyboard(key, view, selector, summary);
    assert.equal(await session.executeSync('return document.querySelector(".pnl h2").textContent'), summary);
    assert.ok(await session.executeSync('return document.querySelector(".pnl").contains(document.activeElement)'),
      `the focus is in the card: ${JSON.stringify(await focused())}`);
    // Tab goes round inside the card and never out of it.
    await recordFocus();
    await tabs(8);
    assert.ok((await session.executeSync('return document.querySelector(".pnl").contains(document.activeElement)')),
      'Tab stayed in the card');
    assert.deepEqual((await focusLog()).filter((entry) => !entry.ring).map((entry) => entry.text), []);
    if (view === 'week' && selector === '.ev') await session.screenshot(path.join(artifacts, 'e2e-keyboard-card.png'));

    await press('Escape');
    await session.waitFor('return !document.querySelector(".pnl")');
    const at = await focused();
    assert.ok(at && at.text.includes(summary) && !at.inCard, `the focus is back on the event: ${JSON.stringify(at)}`);
    assert.ok(await session.executeSync('return document.activeElement.matches(arguments[0])', [selector]));
    assert.ok(at.outline, 'the event shows its focus again');
    if (view === 'month') await session.screenshot(path.join(artifacts, 'e2e-keyboard-month-focus.png'));
    if (view === 'week' && selector === '.ev') await session.screenshot(path.join(artifacts, 'e2e-keyboard-week-focus.png'));
  });
}

test('the scope dialog takes the focus, keeps the shortcuts out and gives the focus back', async () => {
  await openCardFromKeyboard('w', 'week', '.ev', 'Semanal');
  await press('Delete');
  await session.waitFor('return !!document.querySelector(".dlg [role=radiogroup]")');
  await session.waitFor('return document.activeElement?.value === "this"');
  await session.waitFor('return document.querySelector(".dlg").getAnimations({ subtree: true }).length === 0');
  await session.screenshot(path.join(artifacts, 'e2e-keyboard-scope.png'));

  // Keys meant for the dialog's choices, and shortcut letters, act on the dialog alone.
  await press('ArrowDown', 'm', 't', 'd', 'ArrowRight', 'ArrowLeft', 'n', ['Control', 'k']);
  assert.deepEqual(await shown(), { view: 'week', title: 'March 16 – 20', tab: 'Week', card: true, dialog: true });
  assert.equal((await focused()).inDialog, true, 'the focus stayed in the dialog');

  // The arrow chose the second radio button; Tab goes round inside the dialog and comes back to it, the
  // group's one stop. (Shift+Tab reaches the page here with the key "Unidentified": WebKitWebDriver's
  // doing, so the backward wrap is left to the unit tests.)
  assert.equal(await session.executeSync('return document.activeElement.value'), 'following');
  await press('Tab', 'Tab');
  assert.equal((await focused())?.text, 'Delete');
  await press('Tab');
  assert.equal(await session.executeSync('return document.activeElement.value'), 'following',
    'Tab from the last button goes to the chosen radio button');

  await press('Escape');
  await session.waitFor('return !document.querySelector(".dlg")');
  assert.equal(await session.executeSync('return document.querySelector(".pnl")?.contains(document.activeElement)'), true,
    'the focus is back in the card');
  assert.equal((await shown()).card, true);

  // Delete again: Tab past Cancel to Delete, and Enter deletes this occurrence only.
  await press('Delete');
  await session.waitFor('return document.activeElement?.value === "this"');
  await press('Tab', 'Tab');
  assert.equal((await focused()).text, 'Delete');
  await press('Enter');
  await session.waitFor('return !document.querySelector(".pnl") && !document.querySelector(".dlg")');
  const weekly = async () => (await invoke('instances', { from: '2026-03-01T00:00:00.000Z', to: '2026-05-01T00:00:00.000Z' }))
    .filter((inst) => inst.summary === 'Semanal').length;
  assert.equal(await weekly(), 3);

  // The occurrence's box went with it, and the focus with the box; Tab goes on from where it stood.
  await session.waitFor('return ![...document.querySelectorAll(".ev")].some((e) => e.textContent.includes("Semanal"))');
  await press('Tab');
  assert.ok(await session.executeSync('return !!document.activeElement.closest(".view")'), JSON.stringify(await focused()));

  // The undo offer is reached from the keyboard too.
  await tabTo('.toast button', 'Undo');
  await press('Enter');
  await session.waitFor('return !document.querySelector(".toast")');
  assert.equal(await weekly(), 4);
});

test('n opens the new-event editor, which holds the keyboard until Escape', async () => {
  await press('w');
  await viewIs('week');
  await press('n');
  await session.waitFor('return !!document.activeElement?.closest("[aria-modal=true]")');
  // The "n" itself was kept out of the field that took the focus; what follows is typed there.
  const value = () => session.executeSync('return document.activeElement.value ?? null');
  assert.equal(await value(), '');
  await press('m', 'ArrowRight');
  assert.equal(await value(), 'm');
  assert.equal((await shown()).view, 'week');
  await press('Escape');
  await session.waitFor('return !document.querySelector("[aria-modal=true]")');
  await press('m');
  await viewIs('month');
});

test('E in the card opens the editor; closing it gives the focus back to the event', async () => {
  await openCardFromKeyboard('w', 'week', '.ev', 'Revisión');
  await press('e');
  await session.waitFor('return !!document.activeElement?.closest("[aria-modal=true]")');
  assert.equal((await shown()).card, false);
  await press('Escape');
  await session.waitFor('return !document.querySelector("[aria-modal=true]")');
  const at = await focused();
  assert.ok(at?.text.includes('Revisión'), `the focus is back on the event: ${JSON.stringify(at)}`);
  assert.ok(at.outline, 'the event shows its focus again');
});
