// The settings page with the setup layer over it: opening it (at the start,
// by Run setup, by `navigate`), closing it at a page once the settings and
// the account have loaded, and the account reloads that stay away while the
// layer is open.
//
// setup.html and the Account and Microphone modules are served as stand-ins
// (fixtures/*-standin.*): they log into `__standIn.log` what the page asks of
// them, and an account load can be held until the test releases it. The
// account wait is measured on the page's own paused clock.

import { test } from 'node:test';
import assert from 'node:assert/strict';
import { pageSession, invoked, emit } from './harness.mjs';

const openPage = pageSession();

const SETTINGS = { sounds: true, copy_to_clipboard: false, language: 'en', shortcut: 'Ctrl+Space', cancel_shortcut: 'Escape' };
const BRIDGE = {
  answers: { app_info: { version: '0.1.67', system: 'Linux', session: 'x11' }, settings_get: SETTINGS, window_mode: null },
};

// Opens `path` with the stand-ins in place. `holdAccount`: account loads stay
// pending from the start.
// `clock`: the page's timers and animation frames stand still until the test
// moves them with page.clock.runFor.
// `holdModule`: settings.js stays on its way until view.releaseModule().
const open = async (path, { holdAccount = false, clock = false, holdModule = false } = {}) => {
  const view = await openPage('/__test__/other.html', { bridge: BRIDGE, clock });
  const { page } = view;
  if (holdModule) {
    const held = new Promise((resolve) => { view.releaseModule = resolve; });
    await page.route('**/settings.js', async (route) => {
      await held;
      await route.continue().catch(() => {}); // the test may have closed the page meanwhile
    });
  }
  const base = new URL(page.url()).origin;
  const standIn = (file) => async (route) => {
    try {
      await route.fulfill({ response: await route.fetch({ url: `${base}/__test__/${file}` }) });
    } catch {
      // the test closed the page while the file was on its way
    }
  };
  await page.route('**/setup.html', standIn('setup-standin.html'));
  await page.route('**/settings-account.js', standIn('settings-account-standin.js'));
  await page.route('**/settings-mic.js', standIn('settings-mic-standin.js'));
  await page.addInitScript((hold) => {
    globalThis.__standIn = { log: [], holdAccount: hold, release: [] };
    // Every moment the page's own content was visible once the frame had
    // hidden it, with the number of layers present then.
    globalThis.__pageVisible = [];
    let hiddenOnce = false;
    new MutationObserver(() => {
      const root = document.documentElement;
      if (!root) return;
      const hidden = root.classList.contains('page-hidden') || root.classList.contains('setup-open');
      if (hidden) hiddenOnce = true;
      else if (hiddenOnce) {
        __pageVisible.push(document.querySelectorAll('.setup-layer').length);
        globalThis.__pageShownAt = Date.now();
      }
    }).observe(document, { subtree: true, attributes: true, attributeFilter: ['class'] });
  }, holdAccount);
  await page.setViewportSize({ width: 840, height: 660 });
  // Whatever follows waits on the page's own state.
  await page.goto(base + path, { waitUntil: 'commit' });
  return view;
};

const shown = (page) => page.evaluate(() => ({
  sections: [...document.querySelectorAll('.section')].filter((s) => !s.hidden).map((s) => s.dataset.page),
  hash: location.hash,
}));
const standInLog = (page) => page.evaluate(() => __standIn.log.slice());
const clearLog = (page) => page.evaluate(() => { __standIn.log.length = 0; });
const accountLoads = async (page) => (await standInLog(page)).filter((entry) => entry === 'account-load').length;
const hasClass = (page, name) => page.evaluate((n) => document.documentElement.classList.contains(n), name);

// The layer has faded in over the page and its page has run.
const layerUp = () => {
  const layer = document.querySelector('.setup-layer');
  return Boolean(layer && !layer.classList.contains('fading') && document.documentElement.classList.contains('setup-open')
    && layer.contentWindow.seen);
};
const layerShown = (page) => page.waitForFunction(layerUp);
// The layer is gone and the page is shown again.
const layerGone = (page) => page.waitForFunction(() => !document.querySelector('.setup-layer')
  && !document.documentElement.classList.contains('setup-open')
  && !document.documentElement.classList.contains('page-hidden'));
// Moves the page's paused clock on in small steps until `check` holds.
const settle = async (page, check, name) => {
  const began = Date.now();
  while (Date.now() - began < 20_000) {
    if (await page.evaluate(check)) return;
    await page.clock.runFor(10);
  }
  assert.fail(`${name}: still waiting after 20 s`);
};

const pageReady = (page) => page.waitForFunction(() => document.documentElement.dataset.page
  && !document.documentElement.classList.contains('page-hidden'));
const layers = (page) => page.evaluate(() => [...document.querySelectorAll('.setup-layer')].map((l) => ({
  src: l.getAttribute('src'), title: l.title, seen: l.contentWindow.seen })));

test('the first-run fragment shows the setup layer first, with Account under it', async () => {
  for (const [fragment, src, layerHash] of [['setup', 'setup.html', ''], ['setup-allow', 'setup.html#allow', '#allow']]) {
    const view = await open(`/settings.html#${fragment}`);
    try {
      const { page, errors } = view;
      await layerShown(page);
      await page.waitForFunction(() => document.documentElement.dataset.page === 'account');
      // Covered from the start: the layer's page found the settings page hidden under it.
      assert.deepEqual(await layers(page), [{ src, title: 'Orlavine Setup',
        seen: { hash: layerHash, borrowed: true, hostSetupOpen: true, hostPageHidden: true } }], fragment);
      assert.deepEqual(await shown(page), { sections: ['account'], hash: '#account' }, fragment);
      assert.equal((await invoked(page, 'settings_get')).length, 1, fragment);
      assert.deepEqual(await page.evaluate(() => __pageVisible), [], `${fragment}: the page showed through`);
      assert.equal(await hasClass(page, 'page-hidden'), true, fragment);
      assert.deepEqual(errors, []);
    } finally {
      await view.close();
    }
  }
});

// On a busy machine the page's module may arrive after the frame's fallback
// reveal has come due: the page under the first-run layer stays covered all
// the same.
test('the first-run fragment keeps the page covered when its module comes after the fallback reveal', async () => {
  for (const fragment of ['setup', 'setup-allow']) {
    const view = await open(`/settings.html#${fragment}`, { clock: true, holdModule: true });
    try {
      const { page, errors } = view;
      await settle(page, () => typeof globalThis.orlReveal === 'function', `${fragment}: the frame`);
      // Well past the fallback reveal and the animation frame it waits for.
      for (let i = 0; i < 10; i += 1) await page.clock.runFor(500);
      assert.deepEqual(await page.evaluate(() => __pageVisible), [], `${fragment}: shown before the module came`);
      view.releaseModule();
      await settle(page, layerUp, `${fragment}: the layer`);
      assert.deepEqual(await page.evaluate(() => __pageVisible), [], `${fragment}: the page showed through`);
      assert.equal(await hasClass(page, 'page-hidden'), true, fragment);
      assert.deepEqual(errors, []);
    } finally {
      await view.close();
    }
  }
});

test('Run setup and navigate "setup" or "allow" stop the microphone test and open the layer over the page', async () => {
  const view = await open('/settings.html#microphone');
  try {
    const { page, errors } = view;
    await pageReady(page);
    await page.evaluate(() => { globalThis.stayed = true; }); // gone if the window loaded another page
    const cases = [
      // [how, what, the layer's address]
      ['click', '#setup-link', 'setup.html'],
      ['navigate', 'setup', 'setup.html'],
      ['navigate', 'allow', 'setup.html#allow'],
    ];
    for (const [how, what, src] of cases) {
      const name = `${how} ${what}`;
      await clearLog(page);
      if (how === 'click') await page.click(what);
      else await emit(page, 'navigate', what);
      await layerShown(page);
      const [layer, ...more] = await layers(page);
      assert.equal(more.length, 0, name);
      assert.equal(layer.src, src, name);
      // Opened after the start: the page had faded out, and the layer fades in after it.
      assert.equal(layer.seen.hostSetupOpen, false, name);
      assert.equal(layer.seen.hostPageHidden, true, name);
      // The test was stopped before the layer existed.
      assert.deepEqual(await standInLog(page), ['stop-mic-test (layers: 0)'], name);
      assert.equal(await page.evaluate(() => globalThis.stayed && location.pathname), '/settings.html', name);
      // The layer covers the whole window, above everything of the page.
      assert.deepEqual(await page.evaluate(() => {
        const layer = document.querySelector('.setup-layer');
        const box = layer.getBoundingClientRect();
        const corners = [[1, 1], [innerWidth - 2, 1], [1, innerHeight - 2], [innerWidth - 2, innerHeight - 2],
          [innerWidth - 25, 25]];
        return { box: [box.left, box.top, box.width, box.height],
          onTop: corners.every(([x, y]) => document.elementFromPoint(x, y) === layer) };
      }), { box: [0, 0, 840, 660], onTop: true }, name);
      assert.equal(await page.isVisible('#shell'), false, name);
      assert.equal(await page.isVisible('body > #win-close'), false, name);
      assert.equal(await page.isVisible('body > .win-drag'), false, name);

      await emit(page, 'navigate', 'microphone');
      await layerGone(page);
      assert.deepEqual((await shown(page)).sections, ['microphone'], name);
    }
    assert.deepEqual(errors, []);
  } finally {
    await view.close();
  }
});

test('an open layer ignores Run setup and navigate "setup" or "allow"', async () => {
  const view = await open('/settings.html#setup', { clock: true });
  try {
    const { page } = view;
    await settle(page, layerUp, 'the layer');
    await page.evaluate(() => { document.querySelector('.setup-layer').dataset.first = 'yes'; });
    await clearLog(page);
    await emit(page, 'navigate', 'setup');
    await emit(page, 'navigate', 'allow');
    // The link is hidden under the layer; a click reaching it all the same changes nothing.
    await page.evaluate(() => document.getElementById('setup-link').click());
    // Page time enough for the fades a new layer would go through.
    await page.clock.runFor(300);
    assert.deepEqual(await page.evaluate(() => [...document.querySelectorAll('.setup-layer')].map((l) => l.dataset.first)),
      ['yes']);
    assert.equal(await page.evaluate(() => location.pathname), '/settings.html');
    assert.deepEqual(await standInLog(page), []);
    assert.equal(await hasClass(page, 'setup-open'), true);
  } finally {
    await view.close();
  }
});

test('navigate with another name closes the layer at that page, and the setup is not finished', async () => {
  const view = await open('/settings.html#setup');
  try {
    const { page, errors } = view;
    const cases = [
      // [payload, section shown]
      ['account', 'account'],
      ['dictation', 'account'],
      ['general', 'general'],
      ['no-such-page', 'account'],
    ];
    for (const [payload, section] of cases) {
      await layerShown(page);
      // The layer listens through the page's connection until it closes.
      await page.waitForFunction(() => __fakeShell.listenerCount('settings-changed') === 2);
      const settingsGets = (await invoked(page, 'settings_get')).length;
      await clearLog(page);
      await emit(page, 'navigate', payload);
      await layerGone(page);
      assert.deepEqual(await shown(page), { sections: [section], hash: `#${section}` }, payload);
      assert.equal((await invoked(page, 'settings_get')).length, settingsGets + 1, `${payload}: settings reloaded`);
      // Released by the page while the layer still covered it, not only by the frame's removal.
      const unlistens = (await standInLog(page)).filter((entry) => entry.startsWith('layer-unlisten'));
      assert.equal(unlistens[0], 'layer-unlisten (covered: true)', payload);
      assert.equal(await page.evaluate(() => __fakeShell.listenerCount('settings-changed')), 1, payload);
      assert.deepEqual(await page.evaluate(() => __pageVisible.filter((count) => count > 0)), [], payload);
      assert.deepEqual(await invoked(page, 'setup_finish'), [], payload);
      await emit(page, 'navigate', 'setup');
    }
    assert.deepEqual(errors, []);
  } finally {
    await view.close();
  }
});

const revealed = () => !document.documentElement.classList.contains('page-hidden')
  && !document.querySelector('.setup-layer');

// Holds the next account load, lets `act` start it, and measures on the
// page's clock how long after the load's start the page is shown: released
// after 600 ms, or never.
const accountWait = async (page, load, name, act = async () => {}) => {
  await page.evaluate(() => {
    __standIn.holdAccount = true;
    __standIn.log.length = 0;
  });
  await act();
  // No page time passes before the load starts: the frame's own fallback
  // would show the page.
  await page.waitForFunction(() => __standIn.release.length >= 1);
  // The reveal waits for the fonts too, and they load in real time, which a
  // busy machine stretches: loaded before the page's clock moves, so that
  // their loading does not count as page time against the account wait.
  await page.evaluate(() => document.fonts.ready);
  const started = await page.evaluate(() => __standIn.loadStartedAt);
  await page.clock.runFor(600);
  assert.equal(await hasClass(page, 'page-hidden'), true, `${name}: shown before the account`);
  if (load === 'released') await page.evaluate(() => __standIn.release[0]());
  await settle(page, revealed, name);
  const waited = (await page.evaluate(() => __pageShownAt)) - started;
  assert.equal((await standInLog(page)).includes('account-drawn'), load === 'released', name);
  assert.deepEqual((await shown(page)).sections, ['account'], name);
  assert.deepEqual(await page.evaluate(() => __pageVisible.filter((count) => count > 0)), [], name);
  await page.evaluate(() => {
    __standIn.holdAccount = false;
    for (const release of __standIn.release.splice(0)) release();
  });
  return waited;
};

test('Account is shown once its load is drawn, or after 700 ms of waiting at most', async () => {
  // [when, the account load, the least and most page time from the load's start to the page shown]
  const cases = [
    ['start', 'released', 600, 700],
    ['start', 'never', 700, 800],
    // Closing adds the layer's 200 ms fade-out.
    ['closing the layer', 'released', 800, 900],
    ['closing the layer', 'never', 900, 1000],
  ];
  for (const [when, load, least, most] of cases) {
    const name = `${when}, ${load}`;
    const atStart = when === 'start';
    const view = await open(atStart ? '/settings.html' : '/settings.html#setup', { holdAccount: atStart, clock: true });
    try {
      const { page } = view;
      let act;
      if (!atStart) {
        await settle(page, () => document.documentElement.dataset.page === 'account' && (() => {
          const layer = document.querySelector('.setup-layer');
          return layer && !layer.classList.contains('fading') && layer.contentWindow.seen;
        })(), name);
        act = () => emit(page, 'navigate', 'account');
      }
      const waited = await accountWait(page, load, name, act);
      assert.ok(waited >= least && waited < most, `${name}: shown ${waited} ms after the account load started`);
      assert.deepEqual(view.errors, []);
    } finally {
      await view.close();
    }
  }
});

test('the quota and the window\'s focus reload Account only while it is in view and no layer is open', async () => {
  const trigger = (page, how) => {
    if (how === 'focus') return page.evaluate(() => window.dispatchEvent(new Event('focus')));
    if (how === 'quota-changed') return emit(page, 'quota-changed', { plan: 'free' });
    return emit(page, 'navigate', 'account');
  };
  const reloads = async (page, how) => {
    const before = await accountLoads(page);
    await trigger(page, how);
    return (await accountLoads(page)) - before;
  };

  const view = await open('/settings.html');
  try {
    const { page } = view;
    await pageReady(page);
    for (const [how, inView, expected] of [
      // [trigger, section in view, account loads]
      ['quota-changed', 'account', 1],
      ['focus', 'account', 1],
      ['navigate account', 'account', 1],
      ['quota-changed', 'general', 0],
      ['focus', 'general', 0],
    ]) {
      if ((await page.evaluate(() => document.documentElement.dataset.page)) !== inView) {
        await emit(page, 'navigate', inView);
        await page.waitForFunction((name) => document.documentElement.dataset.page === name, inView);
      }
      assert.equal(await reloads(page, how), expected, `${how} on ${inView}`);
    }
  } finally {
    await view.close();
  }

  const covered = await open('/settings.html#setup');
  try {
    const { page } = covered;
    await layerShown(page);
    await page.waitForFunction(() => document.documentElement.dataset.page === 'account');
    for (const how of ['quota-changed', 'focus'])
      assert.equal(await reloads(page, how), 0, `${how} on Account under the layer`);
  } finally {
    await covered.close();
  }
});
