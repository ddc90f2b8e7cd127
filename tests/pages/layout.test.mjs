// The setup and the settings page laid out by chromium at window heights the
// program must fit, from 840 x 400 (a 1280 x 720 screen at 150 %) through the
// heights of common screens at 125 % (481 to 575 px; 534 on a 1366 x 768
// screen) to 840 x 660, in English, German and Russian: no two runs of text
// overlap, nothing leaves the window unless it can be scrolled to, and the
// parts that must stand still (the practice box, the language list, a
// shortcut row) keep their place from one state to the next. A screenshot of
// every screen is left in ORL_ARTEFACTS.

import { test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { tmpdir } from 'node:os';
import { pageSession, emit, wait, stepShown } from './harness.mjs';

const openPage = pageSession();
const artefacts = join(process.env.ORL_ARTEFACTS || join(tmpdir(), 'orlavine-page-artefacts'), 'layout');
mkdirSync(artefacts, { recursive: true });

const SIZES = [[840, 400], [840, 480], [840, 520], [840, 560], [840, 660]];
const LANGUAGES = ['en', 'de', 'ru'];

const INFO = {
  system: 'Linux', packaged: false, signed_in: false, email: null, name: null, picture: null,
  language: '', shortcut: 'Ctrl+Space', tray_shown: false, tray_host: true, desktop: 'kde',
};
const MICS = [{ id: 'pulse:a', label: 'Laptop microphone', isDefault: true }];
const SETTINGS = { sounds: true, copy_to_clipboard: false, start_at_login: false, language: 'en',
  shortcut: 'Ctrl+Space', cancel_shortcut: 'Escape' };

// What is wrong with the screen as drawn: overlapping runs of text, and
// elements outside the window that no scrolling reaches.
const faults = (page) => page.evaluate(() => {
  const visible = (el) => {
    for (let e = el; e && e.nodeType === 1; e = e.parentElement) {
      const s = getComputedStyle(e);
      if (s.display === 'none' || s.visibility === 'hidden' || Number(s.opacity) === 0) return false;
    }
    return true;
  };
  const scrolls = (el) => {
    for (let e = el.parentElement; e; e = e.parentElement) {
      const s = getComputedStyle(e);
      if (/(auto|scroll)/.test(s.overflowY) && e.scrollHeight > e.clientHeight + 1) return true;
    }
    return document.scrollingElement.scrollHeight > innerHeight + 1;
  };
  // The part of a box that clipping ancestors let through.
  const clipped = (el, r) => {
    let { left, top, right, bottom } = r;
    for (let e = el.parentElement; e && e !== document.body; e = e.parentElement) {
      const s = getComputedStyle(e);
      if (s.overflowX === 'visible' && s.overflowY === 'visible') continue;
      const c = e.getBoundingClientRect();
      left = Math.max(left, c.left); top = Math.max(top, c.top);
      right = Math.min(right, c.right); bottom = Math.min(bottom, c.bottom);
    }
    return { left, top, right, bottom };
  };
  const runs = [];
  const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
  for (let n = walker.nextNode(); n; n = walker.nextNode()) {
    if (!n.textContent.trim() || !visible(n.parentElement)) continue;
    const range = document.createRange();
    range.selectNodeContents(n);
    for (const r of range.getClientRects()) {
      if (r.width < 1 || r.height < 1) continue;
      const c = clipped(n.parentElement, r);
      if (c.right - c.left < 1 || c.bottom - c.top < 1) continue;
      runs.push({ text: n.textContent.trim().slice(0, 40), el: n.parentElement, ...c });
    }
  }
  const out = [];
  // Lines of one run may touch; a few pixels of leading between neighbours are allowed.
  const slack = 2;
  for (let i = 0; i < runs.length; i += 1) {
    for (let j = i + 1; j < runs.length; j += 1) {
      const a = runs[i];
      const b = runs[j];
      if (a.el === b.el) continue;
      const w = Math.min(a.right, b.right) - Math.max(a.left, b.left);
      const h = Math.min(a.bottom, b.bottom) - Math.max(a.top, b.top);
      if (w > slack && h > slack) out.push(`"${a.text}" overlaps "${b.text}"`);
    }
  }
  for (const el of document.body.querySelectorAll('*')) {
    if (!visible(el)) continue;
    const r = el.getBoundingClientRect();
    if (r.width < 1 || r.height < 1) continue;
    const c = clipped(el, r);
    if (c.right - c.left < 1 || c.bottom - c.top < 1) continue;
    const outside = c.left < -1 || c.right > innerWidth + 1 || c.top < -1 || c.bottom > innerHeight + 1;
    if (outside && !scrolls(el)) out.push(`${el.tagName.toLowerCase()}#${el.id}.${el.className} leaves the window`);
  }
  return [...new Set(out)];
});

const box = (page, selector) => page.evaluate((s) => {
  const r = document.querySelector(s).getBoundingClientRect();
  return [Math.round(r.left), Math.round(r.top), Math.round(r.width), Math.round(r.height)];
}, selector);

const shot = (page, name) => page.screenshot({ path: join(artefacts, `${name}.png`) });

// The settings page shown and its fade-in over: while its content is still
// transparent, faults() sees none of its text.
const settingsShown = (page) => page.waitForFunction(() => !document.documentElement.classList.contains('page-hidden')
  && getComputedStyle(document.getElementById('shell')).opacity === '1');


for (const [width, height] of SIZES) {
  for (const lang of LANGUAGES) {
    const where = `${lang} ${width}x${height}`;

    test(`setup, ${where}: every screen fits, and the practice box and the language list stand still`, async () => {
      const view = await openPage('/setup.html', {
        clock: true, uiLang: lang, languages: [lang], reducedMotion: 'reduce',
        bridge: { answers: {
          setup_info: INFO, account_load: { user: null, quota: { free_month_enabled: true } }, window_mode: null,
          mic_check_start: null, mic_check_stop: null, mic_list: MICS, settings_get: {}, settings_set: { language: 'de' },
          mic_find_start: null, mic_find_stop: null, setup_finish: null, email_code_start: 'req-1',
        } },
      });
      const { page } = view;
      try {
        await page.setViewportSize({ width, height });
        await page.waitForFunction(() => document.querySelector('.step:not([hidden])') !== null);
        await page.evaluate(() => document.fonts.ready);
        const problems = [];
        const look = async (name) => {
          await wait(page, 50);
          await shot(page, `setup-${lang}-${height}-${name}`);
          for (const f of await faults(page)) problems.push(`${name}: ${f}`);
          // The setup's screens fit the window as they are: no scrolling to reach a button.
          if (await page.evaluate(() => { const m = document.querySelector('.wiz-main'); return m.scrollHeight > m.clientHeight + 1; }))
            problems.push(`${name}: needs scrolling`);
        };
        await look('mic-checking');
        await emit(page, 'mic-check', { phase: 'speak', mic: 'Laptop microphone' });
        await look('mic-speak');
        await emit(page, 'mic-result', { kind: 'silent' });
        await stepShown(page, 'micfind');
        await look('micfind-listen');
        await emit(page, 'micfind-result', { status: 'same', id: 'pulse:a' });
        await stepShown(page, 'micfind', 'same');
        await look('micfind-same');
        await wait(page, 1600);
        await stepShown(page, 'account', 'choose');
        await look('account');
        await page.fill('#acct-email', 'ana@example.org');
        await page.click('#acct-send');
        await stepShown(page, 'account', 'code');
        await look('account-code');
        await page.click('#skip');
        await stepShown(page, 'lang');
        await look('lang-unset');
        const list = await box(page, '.lang-row .orl-langdd-btn');
        const langContinue = await box(page, '#lang-continue');
        await page.evaluate(() => {
          const select = document.getElementById('lang-select');
          select.value = 'de';
          select.dispatchEvent(new Event('change', { bubbles: true }));
        });
        await wait(page, 50);
        await look('lang-set');
        assert.deepEqual(await box(page, '.lang-row .orl-langdd-btn'), list, 'the language list stands still');
        assert.deepEqual(await box(page, '#lang-continue'), langContinue, 'Continue stands still');
        await page.click('#lang-continue');
        await stepShown(page, 'practice', 'click');
        await look('practice-click');
        const practiceBox = await box(page, '#practice-box');
        const states = [
          ['press', () => page.focus('#practice-box')],
          ['talk', () => emit(page, 'look', 'recording')],
          ['typing', () => emit(page, 'look', 'sending')],
          ['silent', () => emit(page, 'look', 'idle')],
          ['done', async () => { await emit(page, 'look', 'recording'); await page.fill('#practice-box', 'Hello there'); }],
        ];
        for (const [state, act] of states) {
          await act();
          await stepShown(page, 'practice', state);
          await look(`practice-${state}`);
          assert.deepEqual(await box(page, '#practice-box'), practiceBox, `the practice box stands still in ${state}`);
        }
        await page.click('#practice-continue');
        await stepShown(page, 'ready');
        await look('ready');
        assert.deepEqual(problems, []);
      } finally {
        await view.close();
      }
    });

    test(`settings, ${where}: the shortcut rows keep their height while one waits for keys`, async () => {
      const view = await openPage('/settings.html#shortcuts', {
        uiLang: lang, languages: [lang],
        bridge: { answers: { app_info: { version: '0.1.67', system: 'Linux', session: 'x11' }, window_mode: null,
          settings_get: SETTINGS, startup_state: { on: false, blocked: false }, shortcuts_pause: null } },
      });
      const { page } = view;
      try {
        await page.setViewportSize({ width, height });
        await page.waitForFunction(() => document.documentElement.dataset.page === 'shortcuts'
          && !document.getElementById('sounds').disabled);
        await settingsShown(page);
        await page.evaluate(() => document.fonts.ready);
        const rows = () => page.$$eval('.shortcut-row', (all) => all.map((r) => Math.round(r.getBoundingClientRect().height)));
        const before = await rows();
        await shot(page, `settings-${lang}-${height}-shortcuts`);
        const problems = (await faults(page)).map((f) => `shortcuts: ${f}`);
        for (const row of ['toggle', 'cancel']) {
          await page.click(`#shortcut-${row}-change`);
          await shot(page, `settings-${lang}-${height}-shortcuts-${row}-waits`);
          for (const f of await faults(page)) problems.push(`${row} waits: ${f}`);
          assert.deepEqual(await rows(), before, `${row} waits: the rows keep their height`);
          await page.click(`#shortcut-${row}-change`);
        }
        assert.deepEqual(problems, []);
      } finally {
        await view.close();
      }
    });
  }
}

// A window made shorter while a step is shown: every step lays itself out
// again for the new height, as it does when it opens at that height. One
// window goes through the setup at 840 x 660 and is made 400 px high on each
// screen, after the person has done there what they do, and 660 px again
// before the next; beside it a window opened at 840 x 400 goes the same way.
// German has the longest texts of the setup among the long languages.
const pickGerman = (page) => page.evaluate(() => {
  const select = document.getElementById('lang-select');
  select.value = 'de';
  select.dispatchEvent(new Event('change', { bubbles: true }));
});
const nothing = async () => {};
const RESIZED_SCREENS = [
  // [screen, how it is reached from the screen before, its state then, what the person does there, the state that shows]
  ['mic', nothing, 'checking', (page) => emit(page, 'mic-check', { phase: 'speak', mic: 'Laptop microphone' }), 'speak'],
  ['micfind', (page) => emit(page, 'mic-result', { kind: 'silent' }), 'listen', nothing, 'listen'],
  ['account', (page) => page.click('#skip'), 'choose',
    async (page) => { await page.click('#acct-email'); await page.fill('#acct-email', 'ana@example.org'); }, 'choose'],
  ['lang', (page) => page.click('#skip'), 'one', pickGerman, 'one'],
  ['practice', (page) => page.click('#skip'), 'click', (page) => page.click('#practice-box'), 'press'],
  ['ready', (page) => page.click('#skip'), 'one', nothing, 'one'],
];

// The visible step's place and the place of every part in it that is shown.
const stepLayout = (page) => page.evaluate(() => {
  const step = document.querySelector('.step:not([hidden])');
  const at = (el) => { const r = el.getBoundingClientRect(); return [r.left, r.top, r.width, r.height].map(Math.round); };
  return [at(step), ...[...step.querySelectorAll('*')].filter((e) => e.getClientRects().length > 0).map(at)];
});

// The page, its document and the step's containers, where any of them scrolls.
const scrolling = (page) => page.evaluate(() => ['html', '.wiz', '.wiz-main', '.step:not([hidden])']
  .map((s) => document.querySelector(s))
  .filter((e) => e.scrollHeight > e.clientHeight)
  .map((e) => `${e.tagName.toLowerCase()}.${e.className} scrolls (${e.scrollHeight} px in ${e.clientHeight})`));

const resizeTo = async (page, height) => {
  await page.evaluate(() => { globalThis.__resized = false; addEventListener('resize', () => { globalThis.__resized = true; }, { once: true }); });
  await page.setViewportSize({ width: 840, height });
  await page.waitForFunction((h) => globalThis.__resized && innerHeight === h, height);
  await wait(page, 50);
};

for (const lang of ['de', 'en']) {
  test(`setup, ${lang}: every screen fits again when the window goes from 660 to 400 px high`, async () => {
    const open = (height) => openPage('/setup.html', {
      clock: true, uiLang: lang, languages: [lang], reducedMotion: 'reduce', viewport: { width: 840, height },
      bridge: { answers: {
        setup_info: INFO, account_load: { user: null, quota: { free_month_enabled: true } }, window_mode: null,
        mic_check_start: null, mic_check_stop: null, mic_list: MICS, settings_get: {}, settings_set: { language: 'de' },
        mic_find_start: null, mic_find_stop: null, setup_finish: null, email_code_start: 'req-1',
      } },
    });
    const resized = await open(660);
    const fresh = await open(400);
    const pages = [resized.page, fresh.page];
    try {
      for (const page of pages) {
        await stepShown(page, 'mic');
        await page.evaluate(() => document.fonts.ready);
      }
      const problems = [];
      for (const [screen, reach, arrival, act, state] of RESIZED_SCREENS) {
        for (const page of pages) {
          await reach(page);
          await stepShown(page, screen, arrival);
          await act(page);
          await stepShown(page, screen, state);
          await page.evaluate(() => document.fonts.ready);
          await wait(page, 50);
        }
        const { page } = resized;
        await resizeTo(page, 400);
        await shot(page, `setup-${lang}-660-to-400-${screen}`);
        for (const f of [...await scrolling(page), ...await faults(page)]) problems.push(`${screen}: ${f}`);
        if (JSON.stringify(await stepLayout(page)) !== JSON.stringify(await stepLayout(fresh.page)))
          problems.push(`${screen}: laid out otherwise than in a window opened at 400 px`);
        const now = await page.evaluate(() => document.querySelector('.step:not([hidden])').dataset.state);
        if (now !== state) problems.push(`${screen}: the state changed to ${now}`);
        if (screen === 'practice' && await page.evaluate(() => document.activeElement.id) !== 'practice-box')
          problems.push('practice: the box lost the focus');
        await resizeTo(page, 660);
      }
      assert.deepEqual(problems, []);
    } finally {
      await resized.close();
      await fresh.close();
    }
  });
}

// The menu as a person first sees it, signed out with the account card shown:
// the title on one line, the entries where English has them, and the version
// line in view without scrolling the menu.
const menuLayout = (page) => page.evaluate(async () => {
  await document.fonts.ready;
  await new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve)));
  const kind = document.getElementById('kind');
  const range = document.createRange();
  range.selectNodeContents(kind);
  const lines = new Set([...range.getClientRects()].map((r) => Math.round(r.top))).size;
  const version = document.getElementById('version').getBoundingClientRect();
  return {
    lines,
    size: parseFloat(getComputedStyle(kind).fontSize),
    cut: kind.scrollWidth - kind.clientWidth > 1,
    tooltip: kind.title,
    text: kind.textContent,
    entries: [...document.querySelectorAll('.nav-item')].map((e) => Math.round(e.getBoundingClientRect().top)),
    version: document.getElementById('version').textContent !== '' && version.top >= 0 && version.bottom <= innerHeight,
  };
});

for (const [width, height] of [[840, 520], [840, 660]]) {
  test(`settings, ${width}x${height}: the menu's title keeps to one line in every language and moves nothing down`, async () => {
    const layouts = {};
    for (const lang of ['en', 'de', 'ru', 'el']) {
      const view = await openPage('/settings.html', {
        uiLang: lang, languages: [lang], viewport: { width, height },
        bridge: { answers: { app_info: { version: '0.1.67', system: 'Linux', session: 'x11' }, window_mode: null,
          settings_get: SETTINGS, account_load: { user: null, quota: null } } },
      });
      const { page } = view;
      try {
        await page.waitForFunction(() => !document.getElementById('account-card').hidden);
        await settingsShown(page);
        const m = await menuLayout(page);
        await shot(page, `settings-${lang}-${height}-menu`);
        assert.equal(m.lines, 1, `${lang}: the title "${m.text}" takes ${m.lines} lines`);
        assert.ok(m.version, `${lang}: the version line is out of view`);
        // A title cut at all is cut only at the smallest size, and its tooltip shows it whole.
        if (m.cut) assert.deepEqual([m.size, m.tooltip], [18, m.text], `${lang}: cut title`);
        else assert.equal(m.tooltip, '', `${lang}: a whole title has no tooltip`);
        assert.deepEqual(await faults(page), [], `${lang}: faults`);
        layouts[lang] = m;
      } finally {
        await view.close();
      }
    }
    for (const lang of ['de', 'ru', 'el']) {
      layouts[lang].entries.forEach((top, i) => assert.ok(top <= layouts.en.entries[i],
        `${lang}: entry ${i} at ${top} px, ${layouts.en.entries[i]} px in English`));
    }
  });
}
