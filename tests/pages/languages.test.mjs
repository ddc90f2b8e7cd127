// The real catalogue in languages whose texts run long (German, Russian) or
// use another script (Greek, Russian): the page is translated from the
// program's own catalogue and drawn with the carried font, not a system one.
// A screenshot of each is left in ORL_ARTEFACTS for a person to look at.

import { test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { tmpdir } from 'node:os';
import { pageSession, reloadInEveryLanguage } from './harness.mjs';

const openPage = pageSession();

const artefacts = process.env.ORL_ARTEFACTS || join(tmpdir(), 'orlavine-page-artefacts');

for (const lang of ['de', 'ru', 'el']) {
  test(`${lang}: translated from the catalogue and drawn with the carried font`, async () => {
    const view = await openPage('/__test__/languages.html', { uiLang: lang });
    try {
      const { page, errors } = view;
      await page.waitForSelector('html[data-ready="1"]');
      await page.evaluate(() => document.fonts.ready);
      const seen = await page.evaluate(() => {
        const data = globalThis.ORL_I18N_DATA.catalogs;
        const items = [...document.querySelectorAll('[data-i18n]')];
        return {
          lang: document.documentElement.lang,
          texts: items.map((el) => el.textContent),
          expected: items.map((el) => data[document.documentElement.lang][el.dataset.i18n.replaceAll('.', '_')]),
          english: items.map((el) => data.en[el.dataset.i18n.replaceAll('.', '_')]),
          family: getComputedStyle(items[0]).fontFamily,
          // Every text is covered by a loaded face of the carried font.
          covered: items.every((el) => document.fonts.check(`14px "Orlavine Inter"`, el.textContent)),
          loaded: [...document.fonts].filter((f) => f.family.replaceAll('"', '') === 'Orlavine Inter' && f.status === 'loaded').length,
        };
      });
      assert.equal(seen.lang, lang);
      assert.deepEqual(seen.texts, seen.expected);
      assert.notDeepEqual(seen.texts, seen.english, 'the page shows English');
      assert.match(seen.family, /^"?Orlavine Inter"?/);
      assert.ok(seen.covered, 'a text is not covered by the carried font');
      assert.ok(seen.loaded >= 1, 'no face of the carried font was loaded');
      if (lang !== 'de') {
        // Greek and Cyrillic have faces of their own: they must be the ones loaded.
        const script = lang === 'el' ? 'greek' : 'cyrillic';
        const used = await page.evaluate(() => performance.getEntriesByType('resource').map((r) => r.name));
        assert.ok(used.some((name) => name.includes(`inter-${script}-`)), `the ${script} face was not fetched`);
      }
      assert.deepEqual(errors, []);
      mkdirSync(artefacts, { recursive: true });
      await page.setViewportSize({ width: 840, height: 360 });
      await page.screenshot({ path: join(artefacts, `languages-${lang}.png`) });
    } finally {
      await view.close();
    }
  });
}

// A key combination in running text stays whole on its line, with the
// characters that touch it (an opening bracket before it, a full stop or a
// closing bracket after it): every such line, in every interface language,
// drawn at every width from its own down to the combination's, in steps of
// 2 px, so that each place a line could break near the combination is tried.

// Runs in the page. `line` holds the combination: an element (`combo`) or,
// for a line that is only text, the combination's words (`words`). Answers
// what went wrong: widths at which the combination and the characters
// touching it were drawn on more than one line, and whether the line wrapped
// at all (else the sweep tried nothing).
const sweepLine = ({ line: id, combo: selector, words }) => {
  const line = document.getElementById(id);
  // Drawn in place: the line and its step or section shown for the sweep.
  const hidden = [];
  for (let e = line; e && e !== document.body; e = e.parentElement) {
    if (e.hasAttribute('hidden')) {
      hidden.push(e);
      e.removeAttribute('hidden');
    }
  }
  const range = document.createRange();
  const texts = [];
  const walker = document.createTreeWalker(line, NodeFilter.SHOW_TEXT);
  for (let n = walker.nextNode(); n; n = walker.nextNode()) texts.push(n);
  let first;
  let last;
  if (selector) {
    const combo = line.querySelector(selector);
    if (!combo) return { error: `no ${selector} in #${id}` };
    range.selectNode(combo);
    first = texts.findIndex((n) => combo.contains(n)) - 1;
    last = texts.findLastIndex((n) => combo.contains(n)) + 1;
    range.setStartBefore(combo);
    range.setEndAfter(combo);
  } else {
    const flat = (s) => s.replace(/\s/g, ' ');
    const at = texts.findIndex((n) => flat(n.data).includes(flat(words)));
    if (at < 0) return { error: `"${words}" not in #${id}: "${line.textContent}"` };
    const from = flat(texts[at].data).indexOf(flat(words));
    range.setStart(texts[at], from);
    range.setEnd(texts[at], from + words.length);
    first = at;
    last = at;
  }
  // Out over the characters that touch it, across text nodes.
  for (let i = first; i >= 0; i -= 1) {
    const n = texts[i];
    const end = range.startContainer === n ? range.startOffset : n.data.length;
    const run = /\S*$/.exec(n.data.slice(0, end));
    range.setStart(n, run.index);
    if (run.index > 0) break;
  }
  for (let i = last; i < texts.length; i += 1) {
    const n = texts[i];
    const begin = range.endContainer === n ? range.endOffset : 0;
    const run = /^\S*/.exec(n.data.slice(begin));
    range.setEnd(n, begin + run[0].length);
    if (begin + run[0].length < n.data.length) break;
  }
  const rects = () => [...range.getClientRects()].filter((r) => r.width > 0 && r.height > 0);
  const whole = range.getBoundingClientRect().width;
  const broken = [];
  let wrapped = false;
  const natural = Math.ceil(line.getBoundingClientRect().width);
  const oneLine = line.getBoundingClientRect().height;
  for (let w = natural; w >= Math.ceil(whole) + 2; w -= 2) {
    line.style.width = `${w}px`;
    line.style.maxWidth = 'none';
    const r = rects();
    const top = Math.max(...r.map((x) => x.top));
    const bottom = Math.min(...r.map((x) => x.bottom));
    if (top >= bottom - 1) broken.push(`${w}px: "${range.toString()}" broken across lines`);
    if (line.getBoundingClientRect().height > oneLine + 4) wrapped = true;
  }
  line.style.width = '';
  line.style.maxWidth = '';
  for (const e of hidden) e.setAttribute('hidden', '');
  return { broken: broken.slice(0, 3), wrapped, text: line.textContent };
};

// Opens `path` once and runs `each(page, lang)` after loading it in every language.
const inEveryLanguage = async (path, options, each) => {
  const view = await openPage(path, options);
  const { page } = view;
  try {
    await reloadInEveryLanguage(page, async (lang) => {
      await page.evaluate(() => document.fonts.ready);
      await each(page, lang);
    });
  } finally {
    await view.close();
  }
};

test('a key combination in running text is never broken across lines, in every language', async () => {
  const faults = [];
  const check = async (page, lang, lines) => {
    for (const line of lines) {
      const seen = await page.evaluate(sweepLine, line);
      if (seen.error) faults.push(`${lang}: ${seen.error}`);
      else if (seen.broken.length) faults.push(`${lang} #${line.line}: ${seen.broken.join('; ')} in "${seen.text}"`);
      else if (!seen.wrapped) faults.push(`${lang} #${line.line}: never wrapped, so nothing was tried, in "${seen.text}"`);
    }
  };

  // The setup: every line that shows the start/stop keys as keycaps.
  await inEveryLanguage('/setup.html', {
    viewport: { width: 840, height: 660 },
    bridge: { answers: {
      setup_info: { system: 'Linux', packaged: false, signed_in: false, language: 'en', shortcut: 'Ctrl+Shift+Space',
        tray_shown: false }, account_load: { user: null, quota: null }, window_mode: null,
      mic_check_start: null, mic_check_stop: null,
    } },
  }, async (page, lang) => {
    await page.waitForFunction(() => document.querySelector('#ready-sub .keys') !== null);
    await check(page, lang, ['practice-press-title', 'practice-talk-line', 'practice-silent-line',
      'practice-unsent-line', 'ready-sub'].map((line) => ({ line, combo: '.keys' })));
  });

  // The settings page: the Feedback section's hint, and the line that says
  // which keys a shortcut is now bound to. On the page's own clock: that line
  // clears itself after 2500 ms, which a busy machine can pass before the
  // sweep reaches it.
  await inEveryLanguage('/settings.html#shortcuts', {
    clock: true,
    viewport: { width: 840, height: 660 },
    bridge: { answers: {
      app_info: { version: '0.1.67', system: 'Linux', session: 'x11' }, window_mode: null,
      settings_get: { language: 'en', shortcut: 'Ctrl+Shift+Space', cancel_shortcut: 'Escape' },
      startup_state: { on: false, blocked: false }, shortcuts_pause: null,
      settings_set: { language: 'en', shortcut: 'Ctrl+Shift+Numpad7', cancel_shortcut: 'Escape' },
    } },
  }, async (page, lang) => {
    await page.waitForFunction(() => document.querySelector('#feedback-dictate .feedback-keys') !== null
      && document.documentElement.dataset.page === 'shortcuts');
    await page.click('#shortcut-toggle-change');
    await page.keyboard.press('Control+Shift+Numpad7');
    await page.waitForFunction(() => document.getElementById('shortcut-status').textContent !== '');
    const words = await page.evaluate(() => ['keys.ctrl', 'keys.shift'].map((k) => orlI18n.t(k))
      .concat(orlI18n.t('keys.numpad', { key: '7' })).join('+'));
    await check(page, lang, [{ line: 'feedback-dictate', combo: '.feedback-keys' }, { line: 'shortcut-status', words }]);
  });

  assert.deepEqual(faults, []);
});
