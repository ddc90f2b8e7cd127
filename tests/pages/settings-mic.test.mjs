// The settings page's Microphone section with the stand-in bridge: the
// microphone's state as `mic_info` answers it, and the test that runs the
// back end's finder round after round until a microphone hears the person.
// The page's clock stands still, so the test's time limit is reached by
// moving the clock, never by waiting.

import { test } from 'node:test';
import assert from 'node:assert/strict';
import { pageSession, invoked, countOf, emit } from './harness.mjs';

const openPage = pageSession();

const SETTINGS = { sounds: true, copy_to_clipboard: false, language: 'en', shortcut: 'Ctrl+Space', cancel_shortcut: 'Escape', mic: null };
const MICS = [
  { id: 'pulse:builtin', label: 'Built-in Audio', isDefault: true },
  { id: 'pulse:usb', label: 'USB Microphone', isDefault: false },
];
const READY = { found: true, name: 'Built-in Audio', volume: 80, muted: false, problem: null };
const PROBLEM = { kind: 'silent', title: 'No sound from your microphone', text: 'No sound came from Built-in Audio.' };

// Where the clock stands when the page has loaded (the harness pauses it there).
const PAUSED_AT = Date.parse('2026-01-01T00:00:00Z') + 60_000;
const LIMIT_MS = 120_000;

const open = async ({ answers = {}, errors = {}, path = '/settings.html#microphone' } = {}) => {
  const view = await openPage(path, {
    clock: true,
    bridge: {
      answers: { app_info: { version: '0.1.67', system: 'Linux' }, settings_get: SETTINGS, settings_set: SETTINGS,
        window_mode: null, mic_info: READY, mic_list: MICS, mic_find_start: null, mic_find_stop: null, ...answers },
      errors,
    },
  });
  await view.page.setViewportSize({ width: 840, height: 660 });
  return view;
};

const waitCount = (page, command, n) => page.waitForFunction(([name, wanted]) =>
  __fakeShell.calls.filter((c) => c.kind === 'invoke' && c.command === name).length >= wanted, [command, n]);

// What the section shows.
const section = (page) => page.evaluate(() => {
  const text = (id) => document.getElementById(id).textContent;
  return {
    badge: text('mic-badge'),
    state: document.getElementById('mic-badge').dataset.state,
    line: text('mic-line'),
    dot: !document.getElementById('microphone-dot').hidden,
    problem: document.getElementById('mic-problem').hidden ? null : [text('mic-problem-title'), text('mic-problem-text')],
  };
});
const testLine = (page) => page.evaluate(() => {
  const button = document.getElementById('mic-test');
  const result = document.getElementById('mic-result');
  return {
    meter: !document.getElementById('mic-meter').hidden,
    button: button.textContent,
    disabled: button.disabled,
    result: result.textContent,
    tone: result.dataset.tone || null,
  };
});

const loaded = (page) => page.waitForFunction(() => document.getElementById('mic-badge').dataset.state !== 'checking'
  && document.querySelector('#mic-control select')?.options.length > 0);

const TESTING = { meter: true, button: 'Testing…', disabled: true, result: 'Say something to test it.', tone: null };
const IDLE = { meter: false, button: 'Test microphone', disabled: false };

// A test started with the button, its finder started once.
const startTest = async (page) => {
  const before = await countOf(page, 'mic_find_start');
  await page.click('#mic-test');
  await waitCount(page, 'mic_find_start', before + 1);
};

test('the microphone state follows mic_info: found, not found, a problem, a failure', async () => {
  const cases = [
    // [name, answers, errors, what the section shows]
    ['found', { mic_info: READY }, {},
      { badge: 'Ready', state: 'granted', line: 'The one Orlavine listens to.', dot: false, problem: null }],
    ['not found', { mic_info: { found: false } }, {},
      { badge: 'Not found', state: 'denied',
        line: 'No microphone was found. Plug one in or turn one on in your system settings.', dot: true, problem: null }],
    ['found with a problem', { mic_info: { ...READY, problem: PROBLEM } }, {},
      { badge: 'Ready', state: 'granted', line: 'The one Orlavine listens to.', dot: true,
        problem: [PROBLEM.title, PROBLEM.text] }],
    ['failed', {}, { mic_info: 'the sound server is gone' },
      { badge: 'Unknown', state: 'unknown', line: '', dot: false, problem: null }],
  ];
  for (const [name, answers, errors, expected] of cases) {
    const view = await open({ answers, errors });
    try {
      await loaded(view.page);
      assert.deepEqual(await section(view.page), expected, name);
      // The menu holds Automatic (named after the default) and the other microphone.
      assert.deepEqual(await view.page.$$eval('#mic-control select option', (o) => o.map((x) => [x.value, x.textContent])),
        [['', 'Automatic (Built-in Audio)'], ['pulse:usb', 'USB Microphone']], name);
      assert.deepEqual(view.errors, [], name);
    } finally {
      await view.close();
    }
  }
});

test('a mic-problem event loads the state again and shows the problem card', async () => {
  const view = await open();
  try {
    const { page } = view;
    await loaded(page);
    assert.equal((await section(page)).problem, null);
    await page.evaluate((problem) => __fakeShell.answer('mic_info', { found: true, name: 'x', problem }), PROBLEM);
    await emit(page, 'mic-problem', null);
    await page.waitForFunction(() => !document.getElementById('mic-problem').hidden);
    assert.deepEqual(await section(page), { badge: 'Ready', state: 'granted', line: 'The one Orlavine listens to.',
      dot: true, problem: [PROBLEM.title, PROBLEM.text] });
  } finally {
    await view.close();
  }
});

test('the menu\'s Microphone dot comes and goes with mic-problem while another section is shown', async () => {
  // The back end sends mic-problem when it stores a problem and when it clears
  // one (a good check, a microphone the finder heard); the section is not open.
  const view = await open({ path: '/settings.html#account',
    answers: { mic_info: { ...READY, problem: PROBLEM }, account_load: { user: null, quota: null } } });
  try {
    const { page } = view;
    const dot = () => page.evaluate(() => !document.getElementById('microphone-dot').hidden);
    await page.waitForFunction(() => document.documentElement.dataset.page === 'account');
    assert.equal(await dot(), false, 'no dot before anything was reported');
    await emit(page, 'mic-problem', null);
    await page.waitForFunction(() => !document.getElementById('microphone-dot').hidden);
    await page.evaluate((ready) => __fakeShell.answer('mic_info', ready), READY);
    await emit(page, 'mic-problem', null);
    await page.waitForFunction(() => document.getElementById('microphone-dot').hidden);
    assert.equal(await page.evaluate(() => document.documentElement.dataset.page), 'account');
    assert.equal(await countOf(page, 'mic_info'), 2);
  } finally {
    await view.close();
  }
});

test('a test that hears nothing runs the finder again until its time is up', async () => {
  const view = await open();
  try {
    const { page } = view;
    await loaded(page);
    await startTest(page);
    assert.deepEqual(await testLine(page), TESTING);
    assert.deepEqual((await invoked(page, 'mic_find_start'))[0], { current: null, timeoutMs: 15000 });

    // A wave draws the trace; a silent start is a flat line.
    assert.equal(await page.getAttribute('#mic-trace', 'd'), 'M0 12L24 12');
    await emit(page, 'micfind-wave', [128, 200, 60, 128, 250, 10, 128, 128]);
    assert.notEqual(await page.getAttribute('#mic-trace', 'd'), 'M0 12L24 12');

    const NONE = { result: 'No sound yet. Check that it is plugged in, turned on and not muted.', tone: 'none' };
    // Just before the limit: another round.
    await page.clock.setSystemTime(PAUSED_AT + LIMIT_MS - 1);
    await emit(page, 'micfind-result', { status: 'none' });
    await waitCount(page, 'mic_find_start', 2);
    assert.deepEqual(await testLine(page), { ...TESTING, ...NONE });

    // At the limit: the test gives up.
    await page.clock.setSystemTime(PAUSED_AT + LIMIT_MS);
    await emit(page, 'micfind-result', { status: 'none' });
    await page.waitForFunction(() => !document.getElementById('mic-test').disabled);
    assert.deepEqual(await testLine(page), { ...IDLE, ...NONE });
    assert.equal(await countOf(page, 'mic_find_start'), 2);
    assert.equal(await countOf(page, 'settings_set'), 0);
  } finally {
    await view.close();
  }
});

test('a failed finder start counts as a round that heard nothing; rounds stay a second apart', async () => {
  const view = await open({ errors: { mic_find_start: 'busy' } });
  try {
    const { page } = view;
    await loaded(page);
    await page.click('#mic-test');
    await waitCount(page, 'mic_find_start', 1);
    // A finder that fails at once does not make the test spin against the back end.
    await page.clock.runFor(999);
    assert.equal(await countOf(page, 'mic_find_start'), 1);
    await page.clock.runFor(1);
    await waitCount(page, 'mic_find_start', 2);
    assert.deepEqual(await testLine(page), { ...TESTING,
      result: 'No sound yet. Check that it is plugged in, turned on and not muted.', tone: 'none' });
    // The round after the limit is the last.
    await page.clock.setSystemTime(PAUSED_AT + LIMIT_MS);
    await page.clock.runFor(1000);
    await page.waitForFunction(() => !document.getElementById('mic-test').disabled);
    assert.equal((await testLine(page)).tone, 'none');
    assert.equal(await countOf(page, 'mic_find_start'), 3);
  } finally {
    await view.close();
  }
});

test('what a test stores when it ends: the found microphone or Automatic for the default', async () => {
  const cases = [
    // [name, result, the settings_set patches, result text]
    ['found the default by its name', { status: 'found', id: 'default' }, [{ mic: null }],
      'Found your microphone. Orlavine uses it now.'],
    ['found the default by its id', { status: 'found', id: 'pulse:builtin' }, [{ mic: null }],
      'Found your microphone. Orlavine uses it now.'],
    ['found another', { status: 'found', id: 'pulse:usb' }, [{ mic: { id: 'pulse:usb', label: 'USB Microphone' } }],
      'Found your microphone. Orlavine uses it now.'],
    ['the same', { status: 'same', id: 'pulse:builtin' }, [], 'It hears you.'],
  ];
  for (const [name, outcome, patches, text] of cases) {
    const view = await open();
    try {
      const { page } = view;
      await loaded(page);
      const infos = await countOf(page, 'mic_info');
      await startTest(page);
      await emit(page, 'micfind-result', outcome);
      // The state is read again, so a working microphone clears an old problem note.
      await waitCount(page, 'mic_info', infos + 1);
      assert.deepEqual(await testLine(page), { ...IDLE, result: text, tone: 'ok' }, name);
      assert.deepEqual((await invoked(page, 'settings_set')).map((a) => a.patch), patches, name);
      assert.equal(await countOf(page, 'mic_find_start'), 1, name);
    } finally {
      await view.close();
    }
  }
});

test('the test stops at once when another section shows or the window hides', async () => {
  const cases = [
    ['another section', (page) => page.click('.nav-item[data-page="general"]')],
    ['the window hidden', (page) => page.evaluate(() => {
      Object.defineProperty(document, 'visibilityState', { get: () => 'hidden', configurable: true });
      document.dispatchEvent(new Event('visibilitychange'));
    })],
  ];
  for (const [name, leave] of cases) {
    const view = await open();
    try {
      const { page } = view;
      await loaded(page);
      await startTest(page);
      await emit(page, 'micfind-result', { status: 'none' });
      await page.clock.runFor(1000);
      await waitCount(page, 'mic_find_start', 2);
      await leave(page);
      await waitCount(page, 'mic_find_stop', 1);
      assert.deepEqual(await testLine(page), { ...IDLE, result: '', tone: null }, name);
      // A late answer of the stopped test changes nothing and starts nothing.
      await emit(page, 'micfind-result', { status: 'found', id: 'pulse:usb' });
      await emit(page, 'micfind-wave', [0, 255, 0, 255]);
      assert.deepEqual(await testLine(page), { ...IDLE, result: '', tone: null }, name);
      assert.equal(await page.getAttribute('#mic-trace', 'd'), 'M0 12L24 12', name);
      assert.equal(await countOf(page, 'settings_set'), 0, name);
      assert.equal(await countOf(page, 'mic_find_start'), 2, name);
      assert.deepEqual(view.errors, [], name);
    } finally {
      await view.close();
    }
  }
});

test('a newer test takes over: the older one\'s rounds stop counting', async () => {
  const view = await open();
  try {
    const { page } = view;
    await loaded(page);
    await startTest(page);
    // A minute later a pick in the menu starts a new test while the first still listens.
    await page.clock.setSystemTime(PAUSED_AT + 60_000);
    await page.evaluate(() => {
      const select = document.querySelector('#mic-control select');
      select.value = 'pulse:usb';
      select.dispatchEvent(new Event('change'));
    });
    await waitCount(page, 'mic_find_start', 2);
    assert.deepEqual((await invoked(page, 'settings_set')).map((a) => a.patch),
      [{ mic: { id: 'pulse:usb', label: 'USB Microphone' } }]);
    assert.equal(await countOf(page, 'mic_find_stop'), 1);
    // Past the first test's limit but within the newer one's: another round.
    await page.clock.setSystemTime(PAUSED_AT + LIMIT_MS + 1000);
    await emit(page, 'micfind-result', { status: 'none' });
    await waitCount(page, 'mic_find_start', 3);
    await emit(page, 'micfind-result', { status: 'same', id: 'pulse:usb' });
    await page.waitForFunction(() => !document.getElementById('mic-test').disabled);
    assert.deepEqual(await testLine(page), { ...IDLE, result: 'It hears you.', tone: 'ok' });
    assert.equal(await countOf(page, 'mic_find_start'), 3);
  } finally {
    await view.close();
  }
});

test('the Microphone page with a check runs one test as it opens', async () => {
  const view = await open({ path: '/settings.html#account' });
  try {
    const { page } = view;
    await page.waitForFunction(() => document.documentElement.dataset.page === 'account');
    await emit(page, 'navigate', 'microphone-check');
    await waitCount(page, 'mic_find_start', 1);
    assert.deepEqual(await testLine(page), TESTING);
    // Showing the section again later runs no further test.
    await page.click('.nav-item[data-page="general"]');
    await page.click('.nav-item[data-page="microphone"]');
    await waitCount(page, 'mic_info', 2);
    assert.equal(await countOf(page, 'mic_find_start'), 1);
  } finally {
    await view.close();
  }
});
