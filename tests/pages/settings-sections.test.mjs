// The settings page's How to dictate, Language, Shortcuts, General, Startup
// and Feedback sections with the stand-in bridge: what they draw from the
// settings record, what they send to the back end, and how they show its
// answers and refusals.

import { test } from 'node:test';
import assert from 'node:assert/strict';
import { pageSession, invoked, countOf } from './harness.mjs';

const openPage = pageSession();

const SETTINGS = { sounds: true, copy_to_clipboard: false, start_at_login: false, language: 'en',
  shortcut: 'Ctrl+Space', cancel_shortcut: 'Escape' };
const MODIFIERS_OR = 'Ctrl, Alt, Shift, or Meta';
const NEEDS_MODIFIER = `That key needs at least one modifier (${MODIFIERS_OR}).`;
const ESC_ONLY_CANCEL = `Escape can only be the Cancel shortcut. Start / stop needs at least one modifier (${MODIFIERS_OR}).`;
const BLOCKED = 'Turned off in Task Manager. To turn it back on, open Task Manager, go to Startup apps, and enable Orlavine.';

const open = async (fragment, { settings = {}, answers = {}, errors = {}, clock = false } = {}) => {
  const view = await openPage(`/settings.html#${fragment}`, {
    clock,
    bridge: {
      answers: { app_info: { version: '0.1.67', system: 'Linux', session: 'x11' }, window_mode: null,
        settings_get: { ...SETTINGS, ...settings }, startup_state: { on: false, blocked: false }, ...answers },
      errors,
    },
  });
  await view.page.setViewportSize({ width: 840, height: 660 });
  // Drawn once the settings are loaded and the section is shown.
  await view.page.waitForFunction((name) => document.documentElement.dataset.page === name
    && !document.getElementById('sounds').disabled, fragment);
  return view;
};

const keycaps = (page, id) => page.$$eval(`#${id} .keycap`, (caps) => caps.map((cap) => cap.textContent));
const text = (page, selector) => page.evaluate((s) => document.querySelector(s).textContent, selector);
const capturingRows = (page) => page.$$eval('.shortcut-row.is-capturing', (rows) => rows.map((r) => r.dataset.row));
// One turn of the page's task queue, on the real clock or a paused one.
const nextTask = (page) => page.evaluate(() => new Promise((resolve) => {
  const channel = new MessageChannel();
  channel.port1.onmessage = () => resolve();
  channel.port2.postMessage(null);
}));
// The back end's record changes behind the page's back and it says so: the
// page reads and draws it again. Lets one page serve a whole table.
const storeBehind = async (page, record) => {
  const before = await countOf(page, 'settings_get');
  await page.evaluate((r) => {
    __fakeShell.answer('settings_get', r);
    __fakeShell.emit('settings-changed', null);
  }, record);
  await page.waitForFunction((n) => __fakeShell.calls.filter((c) => c.command === 'settings_get').length > n, before);
  await nextTask(page);
};
const setsSince = async (page, from) => (await invoked(page, 'settings_set')).slice(from);

// --- Shortcuts ---------------------------------------------------------------------

test('capturing a shortcut: refusals, the already-bound rule and saving', async () => {
  const cases = [
    // [row, keys pressed, settings_set patch or null, status text, status tone, keycaps of the row after]
    ['toggle', 'KeyQ', null, NEEDS_MODIFIER, 'err', ['Ctrl', 'Space']],
    ['toggle', 'F8', { shortcut: 'F8' }, 'Bound to F8.', 'ok', ['F8']],
    ['toggle', 'Escape', null, ESC_ONLY_CANCEL, 'err', ['Ctrl', 'Space']],
    ['cancel', 'Escape', { cancel_shortcut: 'Escape' }, 'Bound to Esc.', 'ok', ['Esc']],
    ['cancel', 'Control+Space', null, 'Already bound to "Start / stop".', 'err', ['Ctrl', 'Alt', 'X']],
    ['toggle', 'Control+Alt+KeyX', null, 'Already bound to "Cancel".', 'err', ['Ctrl', 'Space']],
    ['toggle', 'Control+Shift+KeyD', { shortcut: 'Ctrl+Shift+KeyD' }, 'Bound to Ctrl+Shift+D.', 'ok',
      ['Ctrl', 'Shift', 'D']],
    ['toggle', 'Meta+Alt+Digit1', { shortcut: 'Alt+Super+Digit1' }, 'Bound to Alt+Meta+1.', 'ok',
      ['Alt', 'Meta', '1']],
    ['cancel', 'Tab', null, NEEDS_MODIFIER, 'err', ['Ctrl', 'Alt', 'X']],
  ];
  const settings = { ...SETTINGS, cancel_shortcut: 'Ctrl+Alt+KeyX' };
  // On the page's own clock: a status message clears itself after 2500 ms,
  // which a busy machine can pass before the test has read it.
  const view = await open('shortcuts', { settings, clock: true });
  try {
    const { page, errors } = view;
    // Whatever else listens for keys on the page never sees a captured press.
    await page.evaluate(() => {
      globalThis.__seen = [];
      document.addEventListener('keydown', (event) => __seen.push(event.code), true);
    });
    for (const [row, keys, patch, status, tone, after] of cases) {
      const label = `${row} ${keys}`;
      await storeBehind(page, settings);
      const sets = await countOf(page, 'settings_set');
      await page.evaluate(() => {
        __seen.length = 0;
        document.getElementById('shortcut-status').textContent = '';
      });
      if (patch) await page.evaluate((record) => __fakeShell.answer('settings_set', record), { ...settings, ...patch });
      await page.click(`#shortcut-${row}-change`);
      assert.deepEqual(await capturingRows(page), [row], label);
      assert.equal(await text(page, `#shortcut-${row}-change`), 'Cancel', label);
      assert.equal(await page.isVisible(`.shortcut-row[data-row="${row}"] .prompt`), true, label);
      assert.equal(await text(page, `.shortcut-row[data-row="${row}"] .prompt`), 'Press any key combination');
      await page.keyboard.press(keys);
      await page.waitForFunction((s) => document.getElementById('shortcut-status').textContent === s, status);
      assert.deepEqual(await capturingRows(page), [], label);
      assert.equal(await text(page, `#shortcut-${row}-change`), 'Change', label);
      assert.equal(await page.isVisible(`.shortcut-row[data-row="${row}"] .prompt`), false, label);
      assert.equal(await page.getAttribute('#shortcut-status', 'class'), `shortcut-status ${tone}`, label);
      assert.deepEqual(await setsSince(page, sets), patch ? [{ patch }] : [], label);
      assert.deepEqual(await keycaps(page, `shortcut-${row}-keys`), after, label);
      assert.deepEqual(await keycaps(page, `how-to-${row}-keys`), after, label);
      const seen = await page.evaluate(() => __seen);
      assert.equal(seen.includes(keys.split('+').at(-1)), false, `${label}: the press reached the page`);
    }
    assert.deepEqual(errors, []);
  } finally {
    await view.close();
  }
});

test('a Super key held down counts as Super, told by its own press or by the key pressed with it', async () => {
  // Key events as WebKitGTK sends them: the Super key's own press and
  // release (key "Super", code "OSLeft" or "OSRight"), then keys whose
  // modifier state names no Super and whose metaKey is false, unless the
  // window host marked them.
  const SUPER_DOWN = ['keydown', 'OSLeft', 'Super'];
  const SUPER_UP = ['keyup', 'OSLeft', 'Super'];
  const cases = [
    // [name, steps ('change' clicks Change on the start/stop row, 'blur' takes the focus from the window), patch, status]
    ['Super+F9', [SUPER_DOWN, 'change', ['keydown', 'F9', 'F9']], { shortcut: 'Super+F9' }, 'Bound to Meta+F9.'],
    ['the right Super key with D', ['change', ['keydown', 'OSRight', 'Super'], ['keydown', 'KeyD', 'd']],
      { shortcut: 'Super+KeyD' }, 'Bound to Meta+D.'],
    ['a key named Meta, with Alt', ['change', ['keydown', 'MetaLeft', 'Meta'], ['keydown', 'Digit1', '1', { altKey: true }]],
      { shortcut: 'Alt+Super+Digit1' }, 'Bound to Alt+Meta+1.'],
    ['Hyper, a key without a code of its own', ['change', ['keydown', 'Unidentified', 'Hyper'], ['keydown', 'KeyD', 'd']],
      { shortcut: 'Super+KeyD' }, 'Bound to Meta+D.'],
    ['Super let go before the key', ['change', SUPER_DOWN, SUPER_UP, ['keydown', 'KeyD', 'd']], null, NEEDS_MODIFIER],
    ['Super let go in another window', [SUPER_DOWN, 'blur', 'change', ['keydown', 'F9', 'F9']],
      { shortcut: 'F9' }, 'Bound to F9.'],
    // The window host marks the key itself when Super was down before the
    // window got the keyboard: no press of Super is ever heard.
    ['Super held before the window had the keyboard', ['change', ['keydown', 'F9', 'F9', { metaKey: true }]],
      { shortcut: 'Super+F9' }, 'Bound to Meta+F9.'],
    ['Super held before the window had the keyboard, with D',
      ['blur', 'change', ['keydown', 'KeyD', 'd', { metaKey: true }]], { shortcut: 'Super+KeyD' }, 'Bound to Meta+D.'],
  ];
  // On the page's own clock, so that the status message is still there when read.
  const view = await open('shortcuts', { clock: true });
  try {
    const { page, errors } = view;
    for (const [name, steps, patch, status] of cases) {
      await storeBehind(page, SETTINGS);
      const sets = await countOf(page, 'settings_set');
      await page.evaluate(() => { document.getElementById('shortcut-status').textContent = ''; });
      if (patch) await page.evaluate((record) => __fakeShell.answer('settings_set', record), { ...SETTINGS, ...patch });
      for (const step of steps) {
        if (step === 'change') await page.click('#shortcut-toggle-change');
        else if (step === 'blur') await page.evaluate(() => window.dispatchEvent(new Event('blur')));
        else {
          await page.evaluate(([type, code, key, more]) => document.body.dispatchEvent(
            new KeyboardEvent(type, { code, key, bubbles: true, cancelable: true, ...more })), step);
        }
      }
      await page.waitForFunction(() => document.getElementById('shortcut-status').textContent !== '');
      assert.equal(await text(page, '#shortcut-status'), status, name);
      assert.deepEqual(await setsSince(page, sets), patch ? [{ patch }] : [], name);
      // What a case left held is forgotten, so that the next starts with no key down.
      await page.evaluate(() => window.dispatchEvent(new Event('blur')));
    }
    assert.deepEqual(errors, []);
  } finally {
    await view.close();
  }
});

test('while a row waits for keys the global shortcuts are paused, so the taken start/stop keys reach the Cancel row', async () => {
  const view = await open('shortcuts', { answers: { shortcuts_pause: null, settings_set: SETTINGS }, clock: true });
  try {
    const { page } = view;
    const pauses = async () => (await invoked(page, 'shortcuts_pause')).map((a) => a.paused);
    assert.deepEqual(await pauses(), [], 'nothing paused before Change');
    await page.click('#shortcut-cancel-change');
    assert.deepEqual(await pauses(), [true]);
    // Renewed while it waits, so that the back end's own end of the pause does not come first.
    await page.clock.runFor(8000);
    assert.deepEqual(await pauses(), [true, true, true]);
    await page.keyboard.press('Control+Space');
    await page.waitForFunction(() => document.getElementById('shortcut-status').textContent !== '');
    assert.match(await text(page, '#shortcut-status'), /^Already bound to "Start \/ stop"\.$/);
    assert.deepEqual(await pauses(), [true, true, true, false]);
    await page.clock.runFor(8000);
    assert.equal((await pauses()).length, 4, 'no renewal after the capture ended');

    // [how the capture ends]
    const ends = [
      ['Change again', () => page.click('#shortcut-toggle-change')],
      ['the window loses the focus', () => page.evaluate(() => window.dispatchEvent(new Event('blur')))],
      ['the page goes away', () => page.evaluate(() => window.dispatchEvent(new Event('pagehide')))],
    ];
    for (const [name, end] of ends) {
      await page.click('#shortcut-toggle-change');
      await end();
      assert.deepEqual((await pauses()).slice(-2), [true, false], name);
      assert.deepEqual(await capturingRows(page), [], name);
    }
  } finally {
    await view.close();
  }
});

test('a lone modifier or a repeated press keeps capturing; Change moves or ends the capture', async () => {
  const view = await open('shortcuts');
  try {
    const { page } = view;
    await page.click('#shortcut-toggle-change');
    for (const key of ['Shift', 'Control', 'Alt', 'Meta']) {
      await page.keyboard.down(key);
      await page.keyboard.up(key);
    }
    // A key held down long enough to repeat: only its repeats arrive here.
    await page.evaluate(() => window.dispatchEvent(new KeyboardEvent('keydown', { code: 'KeyQ', key: 'q', repeat: true })));
    assert.deepEqual(await capturingRows(page), ['toggle']);
    assert.equal(await text(page, '#shortcut-status'), '');

    await page.click('#shortcut-cancel-change');
    assert.deepEqual(await capturingRows(page), ['cancel']);
    assert.equal(await text(page, '#shortcut-toggle-change'), 'Change');
    assert.equal(await page.isVisible('.shortcut-row[data-row="toggle"] .prompt'), false);
    await page.click('#shortcut-cancel-change');
    assert.deepEqual(await capturingRows(page), []);
    // Not capturing: keys are the page's own again.
    await page.keyboard.press('KeyQ');
    assert.equal(await text(page, '#shortcut-status'), '');
    assert.equal(await countOf(page, 'settings_set'), 0);
  } finally {
    await view.close();
  }
});

test('a refused shortcut keeps the stored keys and shows the back end\'s text', async () => {
  const refusal = 'Ctrl+Alt+T is used by another program. Choose another shortcut.';
  // On the page's own clock, so that the status messages are still there when read.
  const view = await open('shortcuts', { errors: { settings_set: refusal }, clock: true });
  try {
    const { page } = view;
    await page.click('#shortcut-toggle-change');
    await page.keyboard.press('Control+Alt+KeyT');
    await page.waitForFunction((s) => document.getElementById('shortcut-status').textContent === s, refusal);
    assert.deepEqual(await invoked(page, 'settings_set'), [{ patch: { shortcut: 'Ctrl+Alt+KeyT' } }]);
    assert.equal(await page.getAttribute('#shortcut-status', 'class'), 'shortcut-status err');
    assert.deepEqual(await keycaps(page, 'shortcut-toggle-keys'), ['Ctrl', 'Space']);
    assert.deepEqual(await keycaps(page, 'how-to-toggle-keys'), ['Ctrl', 'Space']);

    // Reset refused the same way; then accepted.
    await page.click('#shortcuts-reset');
    await page.waitForFunction(() => __fakeShell.calls.filter((c) => c.command === 'settings_set').length === 2);
    assert.deepEqual((await invoked(page, 'settings_set'))[1], { patch: { shortcut: 'Ctrl+Space', cancel_shortcut: 'Escape' } });
    await page.evaluate((record) => __fakeShell.answer('settings_set', record), SETTINGS);
    await page.click('#shortcuts-reset');
    await page.waitForFunction(() => document.getElementById('shortcut-status').textContent === 'Shortcuts reset to defaults.');
    assert.equal(await page.getAttribute('#shortcut-status', 'class'), 'shortcut-status ok');
  } finally {
    await view.close();
  }
});

test('stored shortcut texts as keycaps, with the defaults for texts that name no key', async () => {
  const cases = [
    // [stored start/stop, stored cancel, start/stop keycaps, cancel keycaps, feedback keys]
    ['Ctrl+ShiftLeft', 'Escape', ['Ctrl', 'Space'], ['Esc'], 'Ctrl + Space'],
    ['control+SUPER+KeyD', '', ['Ctrl', 'Meta', 'D'], ['Esc'], 'Ctrl + Meta + D'],
    ['Ctrl+', 'Shift+ControlRight', ['Ctrl', 'Space'], ['Esc'], 'Ctrl + Space'],
    ['F8', 'Alt+Numpad7', ['F8'], ['Alt', 'Num 7'], 'F8'],
    ['Alt+Shift+BracketLeft', 'Ctrl+KeyQ', ['Alt', 'Shift', 'BracketLeft'], ['Ctrl', 'Q'], 'Alt + Shift + BracketLeft'],
  ];
  const view = await open('how-to');
  try {
    const { page } = view;
    for (const [shortcut, cancel, toggleCaps, cancelCaps, feedbackKeys] of cases) {
      await storeBehind(page, { ...SETTINGS, shortcut, cancel_shortcut: cancel });
      assert.deepEqual(await keycaps(page, 'how-to-toggle-keys'), toggleCaps, shortcut);
      assert.deepEqual(await keycaps(page, 'shortcut-toggle-keys'), toggleCaps, shortcut);
      assert.deepEqual(await keycaps(page, 'how-to-cancel-keys'), cancelCaps, cancel);
      assert.deepEqual(await keycaps(page, 'shortcut-cancel-keys'), cancelCaps, cancel);
      assert.equal(await page.$$eval('#how-to-toggle-keys .keycap-plus', (p) => p.length), toggleCaps.length - 1);
      assert.equal(await text(page, '#feedback-dictate'),
        `You can dictate your message: click in the box and press ${feedbackKeys}.`, shortcut);
    }
  } finally {
    await view.close();
  }
});

test('a status message clears after 2500 ms unless a newer one replaced it', async () => {
  const view = await open('shortcuts', { clock: true });
  try {
    const { page } = view;
    const status = () => text(page, '#shortcut-status');
    const refuse = async (key) => {
      await page.click('#shortcut-toggle-change');
      await page.keyboard.press(key);
    };
    await refuse('KeyQ');
    assert.equal(await status(), NEEDS_MODIFIER);
    await page.clock.runFor(2499);
    assert.equal(await status(), NEEDS_MODIFIER);
    await page.clock.runFor(1);
    assert.equal(await status(), '');
    assert.equal(await page.getAttribute('#shortcut-status', 'class'), 'shortcut-status');

    await refuse('KeyQ');
    await page.clock.runFor(2000);
    await refuse('Escape');
    assert.equal(await status(), ESC_ONLY_CANCEL);
    // The first message's time is up, but it no longer shows.
    await page.clock.runFor(600);
    assert.equal(await status(), ESC_ONLY_CANCEL);
    await page.clock.runFor(1899);
    assert.equal(await status(), ESC_ONLY_CANCEL);
    await page.clock.runFor(1);
    assert.equal(await status(), '');
  } finally {
    await view.close();
  }
});

// --- Language ----------------------------------------------------------------------

test('the language row: badge, hint, arrow and the menu dot follow the stored language', async () => {
  const cases = [
    // [stored language, list value, badge, state, hint, dropdown label, arrow and dot shown]
    ['unknown', 'unknown', 'Not set', 'unset', 'Set it for the best punctuation and accuracy.', 'Unknown', true],
    ['', 'unknown', 'Not set', 'unset', 'Set it for the best punctuation and accuracy.', 'Unknown', true],
    ['fr', 'fr', 'French', 'set', 'Strict punctuation and capitalization on for French.', 'French', false],
    ['yue', 'yue', 'Cantonese', 'set', 'Strict punctuation and capitalization on for Cantonese.', 'Cantonese', false],
  ];
  const view = await open('language');
  try {
    const { page } = view;
    for (const [language, value, badge, state, hint, label, cue] of cases) {
      await storeBehind(page, { ...SETTINGS, language });
      assert.equal(await page.inputValue('#language-select'), value, language);
      assert.equal(await text(page, '#language-badge'), badge, language);
      assert.equal(await page.getAttribute('#language-badge', 'data-state'), state, language);
      assert.equal(await text(page, '#language-hint'), hint, language);
      assert.equal(await text(page, '.language-list .orl-langdd-label'), label, language);
      assert.equal(await page.isVisible('#language-arrow'), cue, language);
      assert.equal(await page.isHidden('#language-dot'), !cue, language);
    }
  } finally {
    await view.close();
  }
});

test('the language list: Unknown first, then the 52 languages; the hint holds two lines', async () => {
  const view = await open('language', { settings: { language: 'fr' } });
  try {
    const { page } = view;
    const options = await page.$$eval('#language-select option', (all) => all.map((o) => [o.value, o.textContent]));
    assert.equal(options.length, 53);
    assert.deepEqual(options.slice(0, 3), [['unknown', 'Unknown'], ['en', 'English'], ['af', 'Afrikaans']]);
    assert.deepEqual(options.at(-1), ['vi', 'Vietnamese']);
    assert.equal(await page.getAttribute('.language-list .orl-langdd-panel', 'aria-label'), 'Dictation language');
    // One line of hint takes the room of two, so the row keeps its height.
    const heights = await page.evaluate(() => {
      const hint = document.getElementById('language-hint');
      const one = hint.getBoundingClientRect().height;
      const line = parseFloat(getComputedStyle(hint).lineHeight);
      return { one, line };
    });
    assert.ok(Math.abs(heights.one - 2 * heights.line) < 1, JSON.stringify(heights));
  } finally {
    await view.close();
  }
});

test('choosing a language saves it; a refused choice goes back to the stored one', async () => {
  const view = await open('language', { settings: { language: 'unknown' } });
  try {
    const { page, errors } = view;
    const choose = async (name) => {
      await page.click('.language-list .orl-langdd-btn');
      await page.click(`.language-list .orl-langdd-opt:text-is("${name}")`);
    };
    await page.evaluate((record) => __fakeShell.answer('settings_set', record), { ...SETTINGS, language: 'de' });
    await choose('German');
    await page.waitForFunction(() => document.getElementById('language-badge').textContent === 'German');
    assert.deepEqual(await invoked(page, 'settings_set'), [{ patch: { language: 'de' } }]);
    assert.equal(await page.isHidden('#language-dot'), true);
    assert.equal(await page.isHidden('#language-arrow'), true);

    await page.evaluate(() => __fakeShell.fail('settings_set', 'disk full'));
    await choose('Polish');
    await page.waitForFunction(() => __fakeShell.calls.filter((c) => c.command === 'settings_set').length === 2);
    await page.waitForFunction(() => document.getElementById('language-select').value === 'de');
    assert.equal(await text(page, '.language-list .orl-langdd-label'), 'German');
    assert.equal(await text(page, '#language-badge'), 'German');
    assert.deepEqual(errors, []);
  } finally {
    await view.close();
  }
});

// --- General -----------------------------------------------------------------------

test('the General switches save their keys; a refused change reloads the stored values', async () => {
  const view = await open('general');
  try {
    const { page } = view;
    for (const [id, key] of [['sounds', 'sounds'], ['copy-to-clipboard', 'copy_to_clipboard']]) {
      await storeBehind(page, SETTINGS);
      const sets = await countOf(page, 'settings_set');
      const before = SETTINGS[key];
      assert.equal(await page.isChecked(`#${id}`), before, key);
      await page.evaluate((record) => __fakeShell.answer('settings_set', record), { ...SETTINGS, [key]: !before });
      await page.click(`.switch:has(#${id})`);
      await page.waitForFunction((n) => __fakeShell.calls.filter((c) => c.command === 'settings_set').length > n, sets);
      assert.deepEqual(await setsSince(page, sets), [{ patch: { [key]: !before } }], key);
      await page.waitForFunction(([i, v]) => document.getElementById(i).checked === v, [id, !before]);

      // Refused: the page asks for the record again and shows what it says.
      const gets = await countOf(page, 'settings_get');
      await page.evaluate(([record, k]) => {
        __fakeShell.fail('settings_set', 'disk full');
        __fakeShell.answer('settings_get', { ...record, [k]: !record[k] });
      }, [SETTINGS, key]);
      await page.click(`.switch:has(#${id})`);
      await page.waitForFunction((n) => __fakeShell.calls.filter((c) => c.command === 'settings_get').length > n, gets);
      await page.waitForFunction(([i, v]) => document.getElementById(i).checked === v, [id, !before]);
    }
  } finally {
    await view.close();
  }
});

// --- Startup -----------------------------------------------------------------------

test('the start-up switch shows what will happen at the next sign-in', async () => {
  const cases = [
    // [system, startup_state answer or error text, stored start_at_login, switch on, blocked line shown]
    ['Windows', { on: false, blocked: true }, true, false, true],
    ['Windows', 'no state', false, false, false],
    ['Windows', { on: true, blocked: false }, false, true, false],
    ['Linux', { on: false, blocked: true }, true, false, false],
    ['Linux', { on: true, blocked: false }, false, true, false],
    ['Linux', 'no state', true, true, false],
  ];
  // The system is asked once per page, so one page per system.
  for (const system of ['Windows', 'Linux']) {
    const view = await open('startup', { answers: { app_info: { version: '0.1.67', system } } });
    try {
      const { page } = view;
      for (const [, state, stored, on, blocked] of cases.filter(([s]) => s === system)) {
        const label = `${system} ${JSON.stringify(state)} stored ${stored}`;
        const asked = await countOf(page, 'startup_state');
        await page.evaluate((answer) => {
          if (typeof answer === 'string') __fakeShell.fail('startup_state', answer);
          else __fakeShell.answer('startup_state', answer);
        }, state);
        await storeBehind(page, { ...SETTINGS, start_at_login: stored });
        await page.waitForFunction((n) => __fakeShell.calls.filter((c) => c.command === 'startup_state').length > n, asked);
        await page.evaluate(() => new Promise((resolve) => setTimeout(resolve, 0)));
        assert.equal(await page.isChecked('#start-at-login'), on, label);
        assert.equal(await page.isVisible('#startup-blocked'), blocked, label);
        if (blocked) assert.equal(await text(page, '#startup-blocked'), BLOCKED);
      }
    } finally {
      await view.close();
    }
  }
});

test('changing start-up saves it and shows the state again, refused or not', async () => {
  const view = await open('startup', { answers: { startup_state: { on: false, blocked: false } } });
  try {
    const { page } = view;
    await page.evaluate((record) => {
      __fakeShell.answer('settings_set', { ...record, start_at_login: true });
      __fakeShell.answer('startup_state', { on: true, blocked: false });
    }, SETTINGS);
    await page.click('.switch:has(#start-at-login)');
    await page.waitForFunction(() => __fakeShell.calls.filter((c) => c.command === 'startup_state').length === 2);
    assert.deepEqual(await invoked(page, 'settings_set'), [{ patch: { start_at_login: true } }]);
    await page.waitForFunction(() => document.getElementById('start-at-login').checked);

    await page.evaluate(() => __fakeShell.fail('settings_set', 'disk full'));
    await page.click('.switch:has(#start-at-login)');
    await page.waitForFunction(() => __fakeShell.calls.filter((c) => c.command === 'startup_state').length === 3);
    await page.waitForFunction(() => document.getElementById('start-at-login').checked);
    assert.deepEqual((await invoked(page, 'settings_set'))[1], { patch: { start_at_login: false } });
  } finally {
    await view.close();
  }
});

// --- Feedback ----------------------------------------------------------------------

test('sending feedback: the empty rule, what is sent, failure and the done panel', async () => {
  const cases = [
    // [label, message typed, choice, send_feedback args or null, error, status after]
    ['nothing', '', null, null, null, 'Write a message or pick how it is going.'],
    ['blanks only', '   \n ', null, null, null, 'Write a message or pick how it is going.'],
    ['rating only', '', 'okay', { message: '', rating: 'okay' }, null, ''],
    ['message only', '  Works well.  ', null, { message: 'Works well.', rating: null }, null, ''],
    ['both', 'Too slow', 'trouble', { message: 'Too slow', rating: 'trouble' }, null, ''],
    ['refused', 'Love it', 'love', { message: 'Love it', rating: 'love' }, 'Could not reach Orlavine. Check your connection.',
      'Could not reach Orlavine. Check your connection.'],
  ];
  const view = await open('feedback');
  try {
    const { page } = view;
    for (const [label, message, choice, sent, error, status] of cases) {
      if (await page.isVisible('#feedback-done')) await page.click('#feedback-again');
      const before = await countOf(page, 'send_feedback');
      await page.evaluate((e) => {
        if (e) __fakeShell.fail('send_feedback', e);
        else __fakeShell.answer('send_feedback', null);
      }, error);
      await page.fill('#feedback-message', message);
      if (choice) await page.click(`#feedback-choices [data-rating="${choice}"]`);
      await page.click('#feedback-send');
      if (sent) await page.waitForFunction((n) => __fakeShell.calls.filter((c) => c.command === 'send_feedback').length > n, before);
      await page.waitForFunction(() => !document.getElementById('feedback-send').disabled);
      assert.deepEqual((await invoked(page, 'send_feedback')).slice(before), sent ? [sent] : [], label);
      const done = Boolean(sent) && !error;
      assert.equal(await page.isVisible('#feedback-done'), done, label);
      assert.equal(await page.isVisible('#feedback-form'), !done, label);
      if (done) assert.equal(await text(page, '#feedback-done p'), 'Thank you. Your message was sent.');
      else assert.equal(await text(page, '#feedback-status'), status, label);
    }
  } finally {
    await view.close();
  }
});

test('Send more feedback brings back an empty form', async () => {
  const view = await open('feedback', { answers: { send_feedback: null } });
  try {
    const { page } = view;
    await page.fill('#feedback-message', 'First');
    await page.click('#feedback-choices [data-rating="love"]');
    assert.equal(await page.getAttribute('#feedback-choices [data-rating="love"]', 'aria-pressed'), 'true');
    await page.click('#feedback-send');
    await page.waitForSelector('#feedback-done', { state: 'visible' });
    assert.equal(await text(page, '#feedback-again'), 'Send more feedback');
    await page.click('#feedback-again');
    assert.equal(await page.isVisible('#feedback-form'), true);
    assert.equal(await page.isVisible('#feedback-done'), false);
    assert.equal(await page.inputValue('#feedback-message'), '');
    assert.deepEqual(await page.$$eval('#feedback-choices .is-active', (b) => b.length), 0);
    // The cleared choice is not sent with the next message.
    await page.fill('#feedback-message', 'Second');
    await page.click('#feedback-send');
    await page.waitForFunction(() => __fakeShell.calls.filter((c) => c.command === 'send_feedback').length === 2);
    assert.deepEqual((await invoked(page, 'send_feedback'))[1], { message: 'Second', rating: null });
    assert.equal(await page.getAttribute('#feedback-message', 'maxlength'), '2000');
  } finally {
    await view.close();
  }
});
