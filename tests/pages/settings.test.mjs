// The settings page with the stand-in bridge: how it starts, which section
// shows for a fragment, a menu click or the back end's `navigate` event, the
// Help link, the sound switch, the menu column that widens for languages
// whose words run long, and the information cards. The setup layer and the
// account reloads: settings-layer.test.mjs.

import { test } from 'node:test';
import assert from 'node:assert/strict';
import { pageSession, invoked, wait } from './harness.mjs';

const openPage = pageSession();

const SETTINGS = { sounds: true, copy_to_clipboard: false, language: 'en', shortcut: 'Ctrl+Space', cancel_shortcut: 'Escape' };
const bridge = (extra = {}) => ({
  answers: { app_info: { version: '0.1.67', system: 'Linux', session: 'x11' }, settings_get: SETTINGS, window_mode: null,
    open_help: null, ...(extra.answers || {}) },
  errors: extra.errors || {},
});

const open = async (path = '/settings.html', options = {}) => {
  const view = await openPage(path, { bridge: bridge(options), ...options });
  await view.page.setViewportSize({ width: 840, height: 660 });
  if (options.waitReady !== false)
    await view.page.waitForFunction(() => document.documentElement.dataset.page
      && !document.documentElement.classList.contains('page-hidden'));
  return view;
};

// What the page shows: the visible sections, the marked menu links and the fragment.
const shown = (page) => page.evaluate(() => ({
  sections: [...document.querySelectorAll('.section')].filter((s) => !s.hidden).map((s) => s.dataset.page),
  active: [...document.querySelectorAll('.side a.is-active')].map((a) => a.dataset.page),
  current: [...document.querySelectorAll('.side [aria-current="page"]')].map((a) => a.dataset.page),
  hash: location.hash,
}));

test('the page starts at Account with the version line and the settings read', async () => {
  const view = await open();
  try {
    const { page, errors } = view;
    assert.deepEqual(await shown(page), { sections: ['account'], active: ['account'], current: ['account'], hash: '' });
    assert.deepEqual(await invoked(page, 'window_mode'), [{ mode: 'settings' }]);
    assert.equal((await invoked(page, 'settings_get')).length, 1);
    assert.equal(await page.textContent('#version'), 'Version 0.1.67');
    assert.equal(await page.title(), 'Orlavine Settings');
    assert.equal(await page.isChecked('#sounds'), true);
    assert.equal(await page.isHidden('#language-dot'), true);
    assert.deepEqual(errors, []);
  } finally {
    await view.close();
  }
});

// The first-run fragments "setup" and "setup-allow": with the setup layer, below.
test('the fragment names the section at the start; an unknown one shows Account', async () => {
  for (const [fragment, section, hash] of [
    ['startup', 'startup', '#startup'],
    ['nonsense', 'account', '#nonsense'],
  ]) {
    const view = await open(`/settings.html#${fragment}`);
    try {
      const seen = await shown(view.page);
      assert.deepEqual(seen.sections, [section], fragment);
      assert.equal(seen.hash, hash, fragment);
    } finally {
      await view.close();
    }
  }
});

test('navigate events and menu clicks show one section and mark its menu entry', async () => {
  const view = await open();
  try {
    const { page, errors } = view;
    const cases = [
      // [how, what, section shown]
      ['navigate', 'general', 'general'],
      ['navigate', 'dictation', 'account'],
      ['navigate', 'sounds', 'general'],
      ['navigate', 'typing', 'general'],
      ['navigate', 'microphone-check', 'microphone'],
      ['navigate', 'startup', 'startup'],
      ['navigate', 'no-such-page', 'account'],
      ['click', '.nav-item[data-page="shortcuts"]', 'shortcuts'],
      ['click', '.nav-item[data-page="language"]', 'language'],
      ['click', '.foot-link[data-page="feedback"]', 'feedback'],
      ['click', '.nav-item[data-page="how-to"]', 'how-to'],
    ];
    for (const [how, what, section] of cases) {
      if (how === 'navigate') await page.evaluate((name) => __fakeShell.emit('navigate', name), what);
      else await page.click(what);
      await page.waitForFunction((name) => document.documentElement.dataset.page === name
        && !document.querySelector(`.section[data-page="${name}"]`).hidden, section);
      const seen = await shown(page);
      assert.deepEqual(seen.sections, [section], `${how} ${what}`);
      assert.deepEqual(seen.active, [section], `${how} ${what}`);
      assert.deepEqual(seen.current, [section], `${how} ${what}`);
      if (how === 'click') assert.equal(seen.hash, `#${section}`);
    }
    assert.deepEqual(errors, []);
  } finally {
    await view.close();
  }
});

test('navigate to the page already named by the fragment shows it again', async () => {
  const view = await open('/settings.html#general');
  try {
    const { page } = view;
    // A section hidden behind the page's back comes back only if the page is shown again.
    await page.evaluate(() => { document.querySelector('.section[data-page="general"]').hidden = true; });
    await page.evaluate(() => __fakeShell.emit('navigate', 'general'));
    assert.deepEqual((await shown(page)).sections, ['general']);
  } finally {
    await view.close();
  }
});

test('Help opens the help page through the back end and leaves the section alone', async () => {
  const view = await open('/settings.html#shortcuts');
  try {
    const { page } = view;
    await page.click('#help-link');
    await page.waitForFunction(() => __fakeShell.calls.some((c) => c.command === 'open_help'));
    assert.deepEqual(await shown(page), { sections: ['shortcuts'], active: ['shortcuts'], current: ['shortcuts'],
      hash: '#shortcuts' });
  } finally {
    await view.close();
  }
});

test('Help that cannot open a browser says so under the link, and a later click that works clears it', async () => {
  const failure = 'Could not open your browser: Something went wrong.';
  const view = await open('/settings.html#general', { errors: { open_help: failure } });
  try {
    const { page } = view;
    await page.click('#help-link');
    await page.waitForFunction(() => !document.getElementById('help-status').hidden);
    assert.equal(await page.textContent('#help-status'), failure);
    assert.ok(await page.isVisible('#help-status'));
    await page.evaluate(() => __fakeShell.answer('open_help', null));
    await page.click('#help-link');
    await page.waitForFunction(() => document.getElementById('help-status').hidden);
  } finally {
    await view.close();
  }
});

test('the sound switch saves its key; a refused change shows the stored value again', async () => {
  const view = await open('/settings.html#general');
  try {
    const { page, errors } = view;
    await page.evaluate((s) => __fakeShell.answer('settings_set', { ...s, sounds: false }), SETTINGS);
    await page.click('.switch:has(#sounds)');
    await page.waitForFunction(() => __fakeShell.calls.some((c) => c.command === 'settings_set'));
    assert.deepEqual(await invoked(page, 'settings_set'), [{ patch: { sounds: false } }]);
    assert.equal(await page.isChecked('#sounds'), false);

    await page.evaluate(() => __fakeShell.fail('settings_set', 'disk full'));
    await page.click('.switch:has(#sounds)');
    await page.waitForFunction(() => __fakeShell.calls.filter((c) => c.command === 'settings_get').length === 2);
    await page.waitForFunction(() => document.getElementById('sounds').checked === true);
    assert.deepEqual(errors, []);
  } finally {
    await view.close();
  }
});

test('settings-changed reloads the settings; the Language dot follows an unknown language', async () => {
  const view = await open();
  try {
    const { page } = view;
    await page.evaluate((s) => {
      __fakeShell.answer('settings_get', { ...s, language: 'unknown', sounds: false });
      __fakeShell.emit('settings-changed', null);
    }, SETTINGS);
    await page.waitForFunction(() => !document.getElementById('language-dot').hidden);
    assert.equal(await page.isChecked('#sounds'), false);
    assert.equal(await page.getAttribute('#language-dot', 'title'), 'No language chosen yet');
  } finally {
    await view.close();
  }
});

test('without app_info the page is still shown by the frame', async () => {
  // On the page's own clock: the frame's fallback comes after 1500 ms of it,
  // however long a busy machine takes to get there.
  const view = await open('/settings.html', { errors: { app_info: 'broken' }, waitReady: false, clock: true });
  try {
    await view.page.waitForFunction(() => __fakeShell.calls.some((c) => c.command === 'app_info'));
    await wait(view.page, 1600);
    assert.equal(await view.page.evaluate(() => document.documentElement.classList.contains('page-hidden')), false);
    assert.equal(await view.page.textContent('#version'), '');
  } finally {
    await view.close();
  }
});

test('a narrow page folds the menu behind the Menu button, and choosing a section folds it again', async () => {
  const view = await open();
  try {
    const { page } = view;
    await page.setViewportSize({ width: 700, height: 660 });
    assert.equal(await page.isVisible('#menu-button'), true);
    assert.equal(await page.isVisible('#nav'), false);
    await page.click('#menu-button');
    assert.equal(await page.getAttribute('#menu-button', 'aria-expanded'), 'true');
    await page.click('.nav-item[data-page="general"]');
    await page.waitForFunction(() => document.documentElement.dataset.page === 'general');
    assert.equal(await page.isVisible('#nav'), false);
    assert.equal(await page.getAttribute('#menu-button', 'aria-expanded'), 'false');
    await page.setViewportSize({ width: 840, height: 660 });
    assert.equal(await page.isVisible('#menu-button'), false);
    assert.equal(await page.isVisible('#nav'), true);
  } finally {
    await view.close();
  }
});

// The menu column and the title after the fonts have loaded.
const menuMetrics = (page) => page.evaluate(async () => {
  await document.fonts.ready;
  await new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve)));
  const words = [...document.querySelectorAll('.side .menu-word')].filter((w) => w.getClientRects().length);
  return {
    width: document.getElementById('side').getBoundingClientRect().width,
    title: parseFloat(getComputedStyle(document.getElementById('kind')).fontSize),
    over: Math.max(...words.map((w) => w.scrollWidth - w.clientWidth)),
    // Only the title may be cut, and only at its smallest size with its whole text as its tooltip.
    cut: words.filter((w) => w.scrollWidth - w.clientWidth > 1)
      .filter((w) => !(w.id === 'kind' && parseFloat(getComputedStyle(w).fontSize) === 18 && w.title === w.textContent))
      .map((w) => w.textContent),
  };
});

test('the menu keeps 200 px in English and widens, up to 236 px, where German or Russian words would be cut', async () => {
  const english = await open();
  try {
    const m = await menuMetrics(english.page);
    assert.equal(m.width, 200);
    assert.equal(m.title, 20);
    assert.deepEqual(m.cut, []);
  } finally {
    await english.close();
  }
  for (const lang of ['de', 'ru']) {
    const view = await open('/settings.html', { uiLang: lang });
    try {
      const m = await menuMetrics(view.page);
      // Russian has a word in the title that does not fit 200 px; German fits as it stands.
      if (lang === 'ru') assert.ok(m.width > 200, `${lang}: the menu was not widened`);
      assert.ok(m.width >= 200 && m.width <= 236, `${lang}: the menu is ${m.width} px wide`);
      assert.ok(m.title >= 18, `${lang}: the title is ${m.title} px`);
      assert.deepEqual(m.cut, [], `${lang}: cut words`);
    } finally {
      await view.close();
    }
  }
});

test('words too long for any width stop the menu at 236 px and the title at 18 px', async () => {
  const long = 'Einstellungsverwaltungsprogrammoberfläche';
  const catalogue = {
    languages: [{ code: 'en' }],
    catalogs: { en: { meta_locale: 'en', settings_kind: long, settings_nav_account: long, desktop_version: 'Version {version}' } },
  };
  const view = await open('/settings.html', { catalogue });
  try {
    const m = await menuMetrics(view.page);
    assert.equal(m.width, 236);
    assert.equal(m.title, 18);
    assert.equal(await view.page.getAttribute('#kind', 'title'), long, 'the cut title shows whole as its tooltip');
  } finally {
    await view.close();
  }
});

test('the menu shows its bottom fade only while more of it lies below', async () => {
  const view = await open();
  try {
    const { page } = view;
    await page.setViewportSize({ width: 840, height: 300 });
    await page.waitForFunction(() => document.getElementById('side').classList.contains('has-more'));
    await page.evaluate(() => { const side = document.getElementById('side'); side.scrollTop = side.scrollHeight; });
    await page.waitForFunction(() => !document.getElementById('side').classList.contains('has-more'));
    await page.setViewportSize({ width: 840, height: 660 });
    await page.evaluate(() => { document.getElementById('side').scrollTop = 0; });
    assert.equal(await page.evaluate(() => document.getElementById('side').classList.contains('has-more')), false);
  } finally {
    await view.close();
  }
});

test('a short window gets the compact menu, and the whole menu still reaches its foot', async () => {
  const view = await open();
  try {
    const { page } = view;
    const menu = () => page.evaluate(() => {
      const side = document.getElementById('side');
      const logo = side.querySelector('.brand img').getBoundingClientRect();
      const item = side.querySelector('.nav-item').getBoundingClientRect();
      return { logo: logo.width, item: Math.round(item.height), height: side.scrollHeight };
    });
    const tall = await menu();
    await page.setViewportSize({ width: 840, height: 520 });
    const short = await menu();
    assert.equal(tall.logo, 40);
    assert.equal(short.logo, 32);
    assert.ok(short.item < tall.item, `entries ${short.item} px high in a short window, ${tall.item} px in a tall one`);
    assert.ok(short.height < tall.height, 'the compact menu is not shorter');
    // Every entry, Run setup and the version line stay reachable by scrolling.
    await page.evaluate(() => { const side = document.getElementById('side'); side.scrollTop = side.scrollHeight; });
    assert.equal(await page.isVisible('#version'), true);
  } finally {
    await view.close();
  }
});

test('an information card opens and closes with its button; opening one closes the others', async () => {
  const view = await open('/settings.html#general');
  try {
    const { page, errors } = view;
    // Two settings with a card each, the way the sections mark them up.
    await page.evaluate(() => {
      const group = document.querySelector('.section[data-page="general"] .group');
      for (const id of ['one', 'two']) {
        const button = document.createElement('button');
        button.type = 'button';
        button.className = 'info-btn';
        button.id = `${id}-btn`;
        button.setAttribute('aria-controls', `${id}-card`);
        button.setAttribute('aria-expanded', 'false');
        const glyph = document.createElement('span');
        glyph.textContent = 'i';
        button.append(glyph);
        const card = document.createElement('div');
        card.className = 'info-card';
        card.id = `${id}-card`;
        card.hidden = true;
        card.textContent = `about ${id}`;
        group.append(button, card);
      }
    });
    const state = () => page.evaluate(() => ['one', 'two'].map((id) => [
      document.getElementById(`${id}-btn`).getAttribute('aria-expanded'), document.getElementById(`${id}-card`).hidden]));
    const steps = [
      // [click, expected [aria-expanded, hidden] of one and two]
      ['#one-btn span', [['true', false], ['false', true]]],
      ['#two-btn', [['false', true], ['true', false]]],
      ['#two-btn', [['false', true], ['false', true]]],
      ['#one-btn', [['true', false], ['false', true]]],
      ['#one-btn', [['false', true], ['false', true]]],
    ];
    for (const [index, [what, expected]] of steps.entries()) {
      await page.click(what);
      assert.deepEqual(await state(), expected, `step ${index + 1}: ${what}`);
    }
    assert.deepEqual(errors, []);
  } finally {
    await view.close();
  }
});
