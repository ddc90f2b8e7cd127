// The setup layer's page with the stand-in bridge: the steps and their
// states as the back end's answers and events drive them, the two screens
// that move on by themselves, and late answers of a step already left.
// Page time stands still (playwright's clock) and moves only through runFor.

import { test } from 'node:test';
import assert from 'node:assert/strict';
import { pageSession, invoked, emit, wait, stepShown, reloadInEveryLanguage } from './harness.mjs';

const openPage = pageSession();

const INFO = {
  system: 'Linux', packaged: false, signed_in: false, email: null, name: null, picture: null,
  language: 'en', shortcut: 'Ctrl+Space', tray_shown: false, tray_host: true, desktop: 'kde',
};
const MICS = [{ id: 'pulse:a', label: 'Laptop microphone', isDefault: true }, { id: 'pulse:b', label: 'USB headset', isDefault: false }];

const open = async ({ info = {}, answers = {}, errors = {}, languages } = {}) => {
  const view = await openPage('/setup.html', {
    clock: true,
    ...(languages ? { languages, uiLang: 'en' } : {}),
    reducedMotion: 'reduce',
    bridge: {
      answers: {
        setup_info: { ...INFO, ...info }, account_load: { user: null, quota: { free_month_enabled: true } },
        window_mode: null, mic_check_start: null, mic_check_stop: null, mic_list: MICS, settings_get: {},
        settings_set: { language: 'de' }, mic_find_start: null, mic_find_stop: null, setup_finish: null,
        email_code_start: 'req-1', ...answers,
      },
      errors,
    },
  });
  await view.page.waitForFunction(() => document.querySelector('.step:not([hidden])') !== null);
  return view;
};

const screen = (page) => page.evaluate(() => {
  const s = document.querySelector('.step:not([hidden])');
  const back = document.getElementById('back');
  return {
    step: s ? s.dataset.step : null,
    state: s ? s.dataset.state : null,
    marked: [...document.querySelectorAll('#progress li.current')].map((li) => li.dataset.step).join(),
    skip: document.getElementById('skip').textContent,
    back: getComputedStyle(back).visibility === 'visible',
  };
});
const at = async (page, step, state) => {
  await stepShown(page, step, state);
  return screen(page);
};
// What the visible step says, as the person reads it.
const says = (page) => page.evaluate(() => document.querySelector('.step:not([hidden])').innerText.replace(/\s+/g, ' ').trim());
const answer = (page, command, value) => page.evaluate(([c, v]) => __fakeShell.answer(c, v), [command, value]);

// Holds the next calls of `command` until the test lets them answer, so that
// an answer can arrive after the person has moved on.
const hold = (page, command) => page.evaluate((name) => {
  const real = globalThis.orlShell;
  globalThis.__held = [];
  globalThis.orlShell = {
    ...real,
    invoke: (c, a) => {
      if (c !== name) return real.invoke(c, a);
      __fakeShell.calls.push({ kind: 'invoke', command: c, args: a === undefined ? {} : a });
      return new Promise((resolve, reject) => __held.push({ resolve, reject }));
    },
  };
}, command);
const release = (page, value, failed = false) => page.evaluate(([v, f]) => {
  for (const h of __held.splice(0)) (f ? h.reject : h.resolve)(v);
}, [value, failed]);

test('the whole way through: each step, its state and what moves it on', async () => {
  const view = await open({ info: { language: '' } });
  const { page, errors } = view;
  try {
    // [what happens, step, state, what the screen then says or shows]
    const flow = [
      ['start', 'mic', 'checking', { marked: 'mic', skip: 'Skip', back: false }],
      [() => emit(page, 'mic-check', { phase: 'speak', mic: 'USB headset' }), 'mic', 'speak', {}],
      [() => emit(page, 'mic-check', { phase: 'louder', mic: 'USB headset' }), 'mic', 'speak',
        { says: /A little louder, or a little closer to the microphone\./ }],
      [() => emit(page, 'mic-result', { kind: 'good', mic: 'USB headset' }), 'mic', 'good', { says: /USB headset works well\./ }],
      [() => wait(page, 1599), 'mic', 'good', {}],
      [() => wait(page, 1), 'account', 'choose', { marked: 'account', skip: 'Skip for now', back: true,
        says: /Get a free month of Unlimited\./ }],
      [() => page.click('#skip'), 'lang', 'one', { marked: 'lang', skip: 'Skip' }],
      [() => page.click('#lang-continue'), 'practice', 'click', { marked: 'practice' }],
      [() => page.focus('#practice-box'), 'practice', 'press', { says: /Press Ctrl\s*\+\s*Space/ }],
      [() => emit(page, 'look', 'recording'), 'practice', 'talk', { says: /Then press Ctrl\s*\+\s*Space/ }],
      [() => emit(page, 'look', 'sending'), 'practice', 'typing', {}],
      [() => page.fill('#practice-box', 'hello there'), 'practice', 'done', { continue: true }],
      [() => emit(page, 'look', 'idle'), 'practice', 'done', {}],
      [() => page.click('#practice-continue'), 'ready', 'one', { marked: 'ready', skip: 'Continue to settings' }],
    ];
    for (const [action, step, state, expect] of flow) {
      if (typeof action === 'function') await action();
      const seen = await at(page, step, state);
      const name = `${step}/${state} after ${typeof action === 'function' ? action.toString().slice(6, 70) : action}`;
      for (const key of ['marked', 'skip', 'back']) if (key in expect) assert.equal(seen[key], expect[key], name);
      if (expect.says) assert.match(await says(page), expect.says, name);
      if ('continue' in expect) assert.equal(await page.isVisible('#practice-continue'), expect.continue, name);
    }
    assert.equal((await invoked(page, 'mic_check_stop')).length >= 1, true, 'leaving the microphone step stops the check');
    assert.deepEqual(await invoked(page, 'window_mode'), [{ mode: 'setup' }]);
    assert.equal((await invoked(page, 'account_load')).length, 1);
    assert.deepEqual(await page.$$eval('#progress li', (li) => li.map((l) => l.className)),
      ['done', 'done', 'done', 'done', 'current']);

    await page.click('#ready-finish');
    await page.click('#skip');
    await page.waitForFunction(() => __fakeShell.calls.filter((c) => c.command === 'setup_finish').length === 2);
    assert.deepEqual(await invoked(page, 'setup_finish'), [{ then: 'close' }, { then: 'settings' }]);
    assert.deepEqual(errors, []);
  } finally {
    await view.close();
  }
});

test('the language step shows only while no language is set, and is skipped when one came meanwhile', async () => {
  // [language at the start, language when the step is reached, steps in the progress line, step after Account]
  const cases = [
    ['en', 'en', 'mic,account,practice,ready', 'practice'],
    ['', '', 'mic,account,lang,practice,ready', 'lang'],
    ['unknown', 'unknown', 'mic,account,lang,practice,ready', 'lang'],
    ['unknown', 'de', 'mic,account,lang,practice,ready', 'practice'],
  ];
  for (const [first, later, progress, after] of cases) {
    const view = await open({ info: { language: first } });
    const { page } = view;
    try {
      assert.equal(await page.$$eval('#progress li', (li) => li.map((l) => l.dataset.step).join()), progress);
      await page.click('#skip');
      await at(page, 'account');
      await answer(page, 'setup_info', { ...INFO, language: later });
      await page.click('#skip');
      assert.equal((await at(page, after)).step, after, `${first} → ${later}`);
    } finally {
      await view.close();
    }
  }
});

// Picks through the custom dropdown, as a person would.
const pick = async (page, name) => {
  await page.click('.step[data-step="lang"] .orl-langdd-btn');
  await page.click(`.step[data-step="lang"] [role="option"]:text-is("${name}")`);
};

test('a choice of language is saved; a refused one keeps the old', async () => {
  const view = await open({ info: { language: 'unknown' }, languages: ['de-AT', 'en'] });
  const { page } = view;
  try {
    await page.click('#skip');
    await page.click('#skip');
    await at(page, 'lang');
    assert.equal(await page.isVisible('#lang-cue'), true);
    const options = await page.$$eval('#lang-select option', (o) => o.map((x) => x.value));
    assert.deepEqual(options.slice(0, 3), ['unknown', 'de', 'en'], 'the own language is suggested second');
    assert.equal(options.filter((v) => v === 'de').length, 1);
    assert.equal(await page.inputValue('#lang-select'), 'unknown', 'the suggestion is never chosen for the person');
    await pick(page, 'German');
    await page.waitForFunction(() => getComputedStyle(document.getElementById('lang-next-cue')).visibility === 'visible');
    assert.deepEqual(await invoked(page, 'settings_set'), [{ patch: { language: 'de' } }]);
    assert.equal(await page.inputValue('#lang-select'), 'de');
    assert.equal(await page.isVisible('#lang-cue'), false);

    await page.evaluate(() => __fakeShell.fail('settings_set', 'Could not save.'));
    await pick(page, 'French');
    await page.waitForFunction(() => document.getElementById('lang-select').value === 'de');
    assert.equal((await screen(page)).step, 'lang', 'choosing never moves on');
  } finally {
    await view.close();
  }
});

test('microphone results: problems wait for Check again, silent or no speech open the finder', async () => {
  // [result, step, state, what it says, how the microphone check starts again]
  const problems = [
    [{ kind: 'unavailable', title: 'Microphone busy', text: 'Another program holds it.' }, 'mic', 'problem',
      /^Microphone busy Another program holds it\. Check again$/, '#mic-check-again'],
    [{ kind: 'broken' }, 'mic', 'problem', /^Something is wrong with the microphone Check again$/, 'focus'],
  ];
  const finder = (kind) => [{ kind, mic: 'A' }, 'micfind', 'listen', /Say something so we can find your microphone\./, null];
  for (const cases of [[...problems, finder('silent')], [finder('nospeech')]]) {
    const view = await open();
    const { page, errors } = view;
    try {
      let checks = 1;
      for (const [result, step, state, text, again] of cases) {
        await emit(page, 'mic-result', result);
        const seen = await at(page, step, state);
        assert.equal(seen.marked, 'mic', result.kind);
        assert.equal(seen.back, false, result.kind);
        assert.match(await says(page), text, result.kind);
        if (step === 'micfind') assert.equal((await invoked(page, 'mic_find_start')).length, 1, result.kind);
        // The settings button opens a Windows page; this system gets none.
        if (state === 'problem') assert.equal(await page.isVisible('#mic-open-settings'), false);
        if (again === 'focus') await page.evaluate(() => window.dispatchEvent(new Event('focus')));
        else if (again) await page.click(again);
        if (!again) continue;
        await at(page, 'mic', 'checking');
        assert.equal((await invoked(page, 'mic_check_start')).length, ++checks, result.kind);
      }
      assert.deepEqual(errors, []);
    } finally {
      await view.close();
    }
  }
});

test('the finder: found and same move on by themselves, none keeps listening', async () => {
  // [finder result, state, what it says, choice stored, step after 1600 ms]
  const cases = [
    [{ status: 'found', id: 'pulse:b' }, 'found', /Orlavine uses it now\./, { id: 'pulse:b', label: 'USB headset' }, 'account'],
    [{ status: 'found', id: 'pulse:a' }, 'found', /Orlavine uses it now\./, null, 'account'],
    [{ status: 'same', id: 'pulse:a' }, 'same', /Orlavine hears you well\./, undefined, 'account'],
  ];
  for (const [result, state, text, stored, after] of cases) {
    const view = await open();
    const { page } = view;
    try {
      await emit(page, 'mic-result', { kind: 'silent' });
      await at(page, 'micfind', 'listen');
      await page.waitForFunction(() => document.querySelector('#find-menu select')?.options.length === 2);
      await emit(page, 'micfind-result', { status: 'none' });
      await at(page, 'micfind', 'none');
      assert.match(await says(page), /No sound from any microphone yet/);
      await wait(page, 1000);
      assert.equal((await invoked(page, 'mic_find_start')).length, 2, 'listens again after nothing was heard');
      await emit(page, 'micfind-result', result);
      await at(page, 'micfind', state);
      assert.match(await says(page), text);
      assert.equal(await page.isVisible('#find-trace'), false, 'no wave line under the check mark');
      const saved = (await invoked(page, 'settings_set')).map((a) => a.patch.mic);
      assert.deepEqual(saved, stored === undefined ? [] : [stored]);
      await wait(page, 1599);
      assert.equal((await screen(page)).step, 'micfind');
      await wait(page, 1);
      await at(page, after);
    } finally {
      await view.close();
    }
  }
});

test('account choices: e-mail code, browser, cancelled or failed browser, already signed in', async () => {
  const user = { email: 'ana@example.org', name: 'Ana Lima', picture_url: null };
  const cases = [
    ['e-mail code', {}, async (page) => {
      await page.fill('#acct-email', '  ana@example.org ');
      await page.click('#acct-send');
      await at(page, 'account', 'code');
      assert.match(await says(page), /Type the code we sent to ana@example\.org\./);
      assert.equal(await page.evaluate(() => document.activeElement.id), 'acct-code');
      await page.fill('#acct-code', '123 456');
      await page.click('#acct-verify');
      assert.deepEqual(await invoked(page, 'email_code_start'), [{ email: 'ana@example.org' }]);
      assert.deepEqual(await invoked(page, 'email_code_verify'), [{ requestId: 'req-1', code: '123456' }]);
    }, 'done', /You're signed in Ana Lima ana@example\.org/],
    ['wrong code', { errors: { email_code_verify: 'That code is not right.' } }, async (page) => {
      await page.fill('#acct-email', 'ana@example.org');
      await page.click('#acct-send');
      await at(page, 'account', 'code');
      await page.fill('#acct-code', '000000');
      await page.click('#acct-verify');
      await page.waitForFunction(() => document.getElementById('acct-error').textContent !== '');
    }, 'code', /That code is not right\./],
    ['browser', {}, async (page) => { await page.click('#acct-google'); }, 'done', /Ana Lima ana@example\.org/],
    ['browser cancelled', { errors: { google_sign_in: 'cancelled' } }, async (page) => {
      await page.click('#acct-google');
    }, 'choose', /^Sign in Get a free month of Unlimited\. Continue with Google or Send code$/],
    ['browser failed', { errors: { google_sign_in: 'No network.' } }, async (page) => {
      await page.click('#acct-google');
      await page.waitForFunction(() => document.getElementById('acct-error').textContent !== '');
    }, 'choose', /No network\./],
    ['already signed in', { info: { signed_in: true, email: 'ana@example.org', name: 'ana@example.org' } },
      async () => {}, 'done', /You're signed in ana@example\.org Continue$/],
  ];
  for (const [name, options, act, state, text] of cases) {
    const view = await open({
      ...options, answers: { email_code_verify: user, google_sign_in: user, ...(options.answers || {}) },
    });
    const { page } = view;
    try {
      await emit(page, 'mic-result', { kind: 'good' });
      await at(page, 'mic', 'good');
      await wait(page, 1600);
      await at(page, 'account');
      await act(page);
      await at(page, 'account', state);
      assert.match(await says(page), text, name);
      if (state === 'done') {
        await page.click('#acct-continue');
        await at(page, 'practice');
      }
    } finally {
      await view.close();
    }
  }
});

test('the code field holds at most six digits, however the code is typed or pasted', async () => {
  // [how the person puts it in, the text, what the field then holds]
  const cases = [
    ['typed', '1234567', '123456'],
    ['pasted', '1234567', '123456'],
    ['pasted as the e-mail shows it', '123 456', '123456'],
    ['pasted with its label', 'Code: 98-76 54 3', '987654'],
    ['typed with a blank and a letter', '12 a34', '1234'],
    ['pasted into a field that holds four digits', '98765', '123498'],
  ];
  const view = await open();
  const { page } = view;
  try {
    await page.context().grantPermissions(['clipboard-read', 'clipboard-write']);
    await page.click('#skip');
    await at(page, 'account', 'choose');
    await page.fill('#acct-email', 'ana@example.org');
    await page.click('#acct-send');
    await at(page, 'account', 'code');
    const seen = [];
    for (const [how, given] of cases) {
      await page.fill('#acct-code', how.includes('four digits') ? '1234' : '');
      await page.focus('#acct-code');
      await page.keyboard.press('End');
      if (how.startsWith('typed')) {
        await page.keyboard.type(given);
      } else {
        await page.evaluate((text) => navigator.clipboard.writeText(text), given);
        await page.keyboard.press('ControlOrMeta+V');
      }
      seen.push([how, given, await page.inputValue('#acct-code')]);
    }
    assert.deepEqual(seen, cases);
    // The last one is what is sent.
    await page.click('#acct-verify');
    assert.deepEqual(await invoked(page, 'email_code_verify'), [{ requestId: 'req-1', code: '123498' }]);
  } finally {
    await view.close();
  }
});

test('the line that names the address the code went to never breaks the address at a hyphen', async () => {
  const address = 'marie-claire.dupont-lefebvre@mail-example.org';
  const view = await open();
  const { page } = view;
  const broken = [];
  try {
    await page.setViewportSize({ width: 840, height: 660 });
    await reloadInEveryLanguage(page, async (lang) => {
      await page.waitForFunction(() => document.querySelector('.step:not([hidden])') !== null);
      const shown = await page.evaluate(() => document.documentElement.lang);
      assert.equal(shown.split('-')[0], lang.split('-')[0], `${lang} shown as ${shown}`);
      await page.evaluate(() => document.fonts.ready);
      await page.click('#skip');
      await at(page, 'account', 'choose');
      await page.fill('#acct-email', address);
      await page.click('#acct-send');
      await at(page, 'account', 'code');
      // The lines that the address's own letters are drawn on.
      const lines = await page.evaluate((wanted) => {
        const line = document.getElementById('acct-sent');
        const nodes = [];
        const walker = document.createTreeWalker(line, NodeFilter.SHOW_TEXT);
        for (let n = walker.nextNode(); n; n = walker.nextNode()) nodes.push(n);
        const from = nodes.map((n) => n.data).join('').indexOf(wanted);
        if (from < 0) return null;
        const range = document.createRange();
        let seen = 0;
        for (const n of nodes) {
          if (from >= seen && from <= seen + n.length) range.setStart(n, from - seen);
          if (from + wanted.length >= seen && from + wanted.length <= seen + n.length) range.setEnd(n, from + wanted.length - seen);
          seen += n.length;
        }
        return new Set([...range.getClientRects()].filter((r) => r.width > 0).map((r) => Math.round(r.bottom))).size;
      }, address);
      if (lines !== 1) broken.push(`${lang}: ${lines} lines`);
    });
  } finally {
    await view.close();
  }
  assert.deepEqual(broken, []);
});

test('practice: the look of the dictation, the silent end, no microphone and the finder', async () => {
  const view = await open();
  const { page, errors } = view;
  try {
    await page.click('#skip');
    await page.click('#skip');
    await at(page, 'practice', 'click');
    // [what happens, state, what it says]
    const steps = [
      [() => page.focus('#practice-box'), 'press', /Orlavine starts listening\./],
      [() => emit(page, 'look', 'recording'), 'talk', /Now say something/],
      [() => emit(page, 'look', 'idle'), 'silent', /Press Ctrl\s*\+\s*Space and try again, a little louder\./],
      [() => emit(page, 'look', 'recording'), 'talk', /Now say something/],
      [() => emit(page, 'mic-error'), 'nomic', /Check your sound settings, then come back here\. Try again$/],
      [() => page.click('#practice-retry'), 'press', /Orlavine starts listening\./],
      [() => emit(page, 'dictation-silent'), 'listen', /Say something so we can find your microphone\./],
    ];
    for (const [action, state, text] of steps) {
      await action();
      const seen = await at(page, state === 'listen' ? 'micfind' : 'practice', state);
      assert.match(await says(page), text, state);
      assert.equal(seen.marked, 'practice', state);
    }
    assert.equal(await page.isVisible('#practice-continue'), false, 'no Continue before any words');
    assert.equal(await page.$('.step[data-step="practice"] .shot img'), null, 'no picture of another system');
    assert.equal((await screen(page)).back, true);
    await page.click('#back');
    await at(page, 'practice');
    await emit(page, 'dictation-silent');
    await at(page, 'micfind', 'listen');
    await emit(page, 'micfind-result', { status: 'same', id: 'pulse:a' });
    await at(page, 'micfind', 'same');
    assert.match(await says(page), /Speak a little louder in the practice\./);
    await wait(page, 1600);
    await at(page, 'practice');
    assert.deepEqual(errors, []);
  } finally {
    await view.close();
  }
});

test('ready tells where the icon is on this desktop, and follows settings changes', async () => {
  const view = await open({ info: { tray_host: true, desktop: 'kde' } });
  const { page, errors } = view;
  try {
    for (let i = 0; i < 3; i += 1) await page.click('#skip');
    await at(page, 'ready');
    // [setup answer after a settings change, caption, extension hint shown]
    const cases = [
      [{ tray_host: true, desktop: 'kde' }, 'Orlavine waits in the system tray, next to the clock.', false],
      [{ tray_host: true, desktop: 'gnome' }, 'Orlavine waits in the top bar, at the top of the screen.', false],
      [{ tray_host: false, desktop: 'gnome' }, 'Your desktop shows no tray icons. Open Orlavine again to reach its settings.', true],
      [{ tray_host: false, desktop: 'xfce' }, 'Your desktop shows no tray icons. Open Orlavine again to reach its settings.', false],
      [{ tray_host: true, desktop: 'xfce', shortcut: 'Alt+KeyD' }, 'Orlavine waits in the system tray, next to the clock.', false],
    ];
    for (const [info, caption, hint] of cases) {
      await answer(page, 'setup_info', { ...INFO, ...info });
      await emit(page, 'settings-changed', { language: 'en' });
      await page.waitForFunction((c) => document.getElementById('ready-caption').textContent === c, caption);
      assert.equal(await page.isVisible('#ready-shot'), false);
      assert.equal(await page.isVisible('#ready-keep'), false);
      assert.equal(await page.isVisible('#ready-hint'), hint, caption);
    }
    assert.match(await says(page), /Press Alt\s*\+\s*D in any app to dictate\./);
    assert.deepEqual(errors, []);
  } finally {
    await view.close();
  }
});

test('a late answer of a step already left changes nothing', async (t) => {
  await t.test('a good microphone left by Skip does not move on again', async () => {
    const view = await open({ info: { language: '' } });
    const { page } = view;
    try {
      await emit(page, 'mic-result', { kind: 'good' });
      await at(page, 'mic', 'good');
      await page.click('#skip');
      await at(page, 'account');
      await wait(page, 2000);
      assert.equal((await screen(page)).step, 'account');
      await emit(page, 'mic-result', { kind: 'silent' });
      await emit(page, 'mic-check', { phase: 'speak' });
      assert.equal((await screen(page)).step, 'account');
    } finally {
      await view.close();
    }
  });

  await t.test('a sign-in answered after Skip leaves the next step as it is', async () => {
    for (const [command, start] of [['google_sign_in', '#acct-google'], ['email_code_start', '#acct-send']]) {
      const view = await open({ info: { language: '' } });
      const { page } = view;
      try {
        await page.click('#skip');
        await at(page, 'account', 'choose');
        await hold(page, command);
        if (command === 'email_code_start') await page.fill('#acct-email', 'ana@example.org');
        await page.click(start);
        await page.click('#skip');
        await at(page, 'lang');
        await release(page, command === 'email_code_start' ? 'req-9' : { email: 'ana@example.org' });
        await wait(page, 50);
        assert.equal((await screen(page)).step, 'lang', command);
        assert.equal(await page.evaluate(() => document.querySelector('.step[data-step="account"]').dataset.state),
          command === 'google_sign_in' ? 'google' : 'choose', command);
      } finally {
        await view.close();
      }
    }
  });

  await t.test('an older finder result and a found microphone after Back are ignored', async () => {
    const view = await open();
    const { page } = view;
    try {
      await page.click('#skip');
      await page.click('#skip');
      await at(page, 'practice');
      await emit(page, 'dictation-silent');
      await at(page, 'micfind', 'listen');
      await page.click('#back');
      await at(page, 'practice');
      assert.equal((await invoked(page, 'mic_find_stop')).length, 1, 'leaving the finder stops it');
      await emit(page, 'micfind-result', { status: 'found', id: 'pulse:b' });
      await wait(page, 2000);
      assert.deepEqual(await screen(page).then((s) => [s.step, s.state]), ['practice', 'click']);
      assert.deepEqual(await invoked(page, 'settings_set'), []);
    } finally {
      await view.close();
    }
  });

  await t.test('the language asked again after leaving for Back does not show a step', async () => {
    const view = await open({ info: { language: '' } });
    const { page } = view;
    try {
      await page.click('#skip');
      await at(page, 'account');
      await hold(page, 'setup_info');
      await page.click('#skip');
      await page.click('#back');
      await at(page, 'mic');
      await release(page, { ...INFO, language: '' });
      await wait(page, 50);
      assert.equal((await screen(page)).step, 'mic');
    } finally {
      await view.close();
    }
  });
});

test('a failed setup answer shows no step', async () => {
  const view = await openPage('/setup.html', {
    clock: true, reducedMotion: 'reduce', bridge: { answers: { account_load: null, window_mode: null }, errors: { setup_info: 'broken' } },
  });
  try {
    await view.page.waitForFunction(() => __fakeShell.calls.some((c) => c.command === 'setup_info'));
    await wait(view.page, 10);
    assert.equal(await view.page.$('.step:not([hidden])'), null);
    assert.deepEqual(view.errors, []);
  } finally {
    await view.close();
  }
});

test('the shortcut as keycaps, and which account pictures are asked for', async () => {
  const view = await open();
  const { page } = view;
  try {
    const caps = await page.evaluate(async (list) => {
      const { shortcutCaps } = await import('/setup.js');
      return list.map((s) => shortcutCaps(s));
    }, ['Ctrl+Space', 'control+shift+KeyK', 'SUPER+Alt+Digit5', 'Meta+F9', '', 'Ctrl+', 'Alt+Shift', 'Ctrl+Key D']);
    assert.deepEqual(caps, [
      ['Ctrl', 'Space'], ['Ctrl', 'Shift', 'K'], ['Super', 'Alt', '5'], ['Super', 'F9'], ['Ctrl', 'Space'],
      ['Ctrl', 'Space'], ['Alt', 'Space'], ['Ctrl', 'Space'],
    ]);
    const pictures = await page.evaluate(async (list) => {
      const { pictureAddress } = await import('/setup.js');
      return list.map((s) => pictureAddress(s));
    }, [
      'https://lh3.googleusercontent.com/a/abc=s96-c',
      'https://lh3.googleusercontent.com/a/abc=s96',
      'HTTPS://LH3.GOOGLEUSERCONTENT.COM/a/abc',
      'http://lh3.googleusercontent.com/a/abc=s96-c',
      'https://evilgoogleusercontent.com/a/abc=s96-c',
      'https://lh3.googleusercontent.com.example.org/a=s96-c',
      null,
    ]);
    assert.deepEqual(pictures, [
      'https://lh3.googleusercontent.com/a/abc=s256-c',
      'https://lh3.googleusercontent.com/a/abc=s256-c',
      'HTTPS://LH3.GOOGLEUSERCONTENT.COM/a/abc',
      null, null, null, null,
    ]);
  } finally {
    await view.close();
  }
});

test('practice offline: a dictation that could not be sent says so instead of asking for a louder voice', async () => {
  // [the order in which the back end's two events arrive]
  const orders = [
    ['unsent, then idle', ['dictation-unsent', 'idle']],
    ['idle, then unsent', ['idle', 'dictation-unsent']],
  ];
  for (const [name, order] of orders) {
    const view = await open();
    const { page } = view;
    try {
      await page.click('#skip');
      await page.click('#skip');
      await page.focus('#practice-box');
      await emit(page, 'look', 'recording');
      await emit(page, 'look', 'sending');
      for (const event of order) await (event === 'idle' ? emit(page, 'look', 'idle') : emit(page, event));
      await at(page, 'practice', 'unsent');
      const text = await says(page);
      assert.match(text, /Couldn't send your dictation Orlavine couldn't reach the service\. Check your internet connection, then press Ctrl\s*\+\s*Space to try again\./, name);
      assert.doesNotMatch(text, /louder|didn't hear/, name);
      // The next dictation that hears nothing is the voice's again.
      await emit(page, 'look', 'recording');
      await emit(page, 'look', 'idle');
      await at(page, 'practice', 'silent');
    } finally {
      await view.close();
    }
  }
});

test('the finder with no microphone: rounds at least a second apart, and a refused start does not freeze the page', { timeout: 60000 }, async () => {
  // [what the back end does with a start, rounds started within 2.5 s]
  const cases = [
    ['answers none', null],
    ['refuses the start', 'no finder'],
  ];
  for (const [name, refusal] of cases) {
    const view = await open(refusal ? { errors: { mic_find_start: refusal } } : {});
    const { page } = view;
    try {
      await emit(page, 'mic-result', { kind: 'silent' });
      await at(page, 'micfind');
      for (let i = 0; i < 5; i += 1) {
        if (!refusal) await emit(page, 'micfind-result', { status: 'none' });
        await wait(page, 500);
      }
      // 2.5 s: the first round, then one a second at most.
      const rounds = (await invoked(page, 'mic_find_start')).length;
      assert.ok(rounds >= 2 && rounds <= 3, `${name}: ${rounds} rounds in 2.5 s`);
      assert.equal((await screen(page)).state, 'none', name);
    } finally {
      await view.close();
    }
  }
});

test('signed in on the account step, Back and forward again: still signed in', async () => {
  const user = { email: 'ana@example.org', name: 'Ana Lima', picture_url: null };
  const view = await open({ answers: { google_sign_in: user } });
  const { page } = view;
  try {
    await emit(page, 'mic-result', { kind: 'good' });
    await wait(page, 1600);
    await at(page, 'account', 'choose');
    await page.click('#acct-google');
    await at(page, 'account', 'done');
    await page.click('#back');
    await at(page, 'mic');
    await emit(page, 'mic-result', { kind: 'good' });
    await wait(page, 1600);
    const seen = await at(page, 'account');
    assert.equal(seen.state, 'done');
    assert.match(await says(page), /Ana Lima ana@example\.org/);
  } finally {
    await view.close();
  }
});
