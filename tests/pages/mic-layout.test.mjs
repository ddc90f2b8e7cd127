// The setup's two microphone screens, the check and the finder, laid out by
// chromium at the window sizes of layout.test.mjs in every interface
// language: from one state to the next (the check listening, asking to speak,
// asking to speak louder, hearing well; the finder listening, hearing
// nothing, finding a microphone, finding the right one already in use) the
// heading, the line, the trace or check mark, the menu, the bar and the
// footer's buttons stay where they are, whichever texts take more lines.

import { test } from 'node:test';
import assert from 'node:assert/strict';
import { pageSession, emit, wait, stepShown, reloadInEveryLanguage } from './harness.mjs';

const openPage = pageSession();

const SIZES = [[840, 400], [840, 480], [840, 520], [840, 560], [840, 660]];
const INFO = {
  system: 'Linux', packaged: false, signed_in: false, email: null, name: null, picture: null,
  language: 'en', shortcut: 'Ctrl+Space', tray_shown: false, tray_host: true, desktop: 'kde',
};
const MICS = [{ id: 'pulse:a', label: 'Laptop microphone', isDefault: true },
  { id: 'pulse:b', label: 'USB headset', isDefault: false }];

// Where the shown step's parts stand: the heading and the line that are
// shown, the trace or the check mark, the microphone menu, the bar and the
// footer's buttons (top edges; null for a part that the state does not show).
const places = (page) => page.evaluate(() => {
  const section = document.querySelector('.step:not([hidden])');
  const top = (el) => (el && el.getClientRects().length ? Math.round(el.getBoundingClientRect().top) : null);
  const shown = (selector) => [...section.querySelectorAll(selector)].find((el) => el.getClientRects().length);
  return {
    heading: top(shown('h1')),
    line: top(shown('.sub')),
    picture: top(shown('.glyph, .trace')),
    menu: top(shown('.find-menu')),
    bar: top(shown('.bar')),
    back: top(document.getElementById('back')),
    skip: top(document.getElementById('skip')),
  };
});

for (const [width, height] of SIZES) {
  test(`${width}x${height}: nothing on the microphone check's or the finder's screen moves when the state changes, in every language`, async () => {
    const view = await openPage('/setup.html', {
      clock: true, reducedMotion: 'reduce', viewport: { width, height },
      bridge: { answers: {
        setup_info: INFO, account_load: { user: null, quota: null }, window_mode: null,
        mic_check_start: null, mic_check_stop: null, settings_get: {}, settings_set: null,
        mic_list: MICS,
        mic_find_start: null, mic_find_stop: null,
      } },
    });
    const { page } = view;
    const moved = [];
    try {
      await reloadInEveryLanguage(page, async (lang) => {
        await page.waitForFunction(() => document.querySelector('.step:not([hidden])') !== null);
        await page.evaluate(() => document.fonts.ready);
        await wait(page, 50);
        // [step, state, what brings it]: the check hears too little at first,
        // then well; a silent result later opens the finder, which hears
        // nothing, a round later still nothing, then finds a microphone; a
        // pick listens again, and this time the one in use is right.
        const screens = [
          ['mic', 'checking', async () => {}],
          ['mic', 'speak', () => emit(page, 'mic-check', { phase: 'speak', mic: 'Laptop microphone' })],
          ['mic', 'speak', () => emit(page, 'mic-check', { phase: 'louder', mic: 'Laptop microphone' })],
          ['mic', 'good', () => emit(page, 'mic-result', { kind: 'good', mic: 'Laptop microphone' })],
          ['micfind', 'listen', async () => {
            await emit(page, 'mic-result', { kind: 'silent' });
            await page.waitForFunction(() => document.querySelector('#find-menu .orl-langdd-opt') !== null);
          }],
          ['micfind', 'none', () => emit(page, 'micfind-result', { status: 'none' })],
          ['micfind', 'none', async () => { await wait(page, 1000); await emit(page, 'micfind-result', { status: 'none' }); }],
          ['micfind', 'found', async () => {
            await wait(page, 1000);
            await emit(page, 'micfind-result', { status: 'found', id: 'pulse:b' });
          }],
          ['micfind', 'listen', () => page.evaluate(() => {
            const select = document.querySelector('#find-menu select');
            select.value = '';
            select.dispatchEvent(new Event('change', { bubbles: true }));
          })],
          ['micfind', 'same', () => emit(page, 'micfind-result', { status: 'same', id: 'pulse:a' })],
        ];
        const first = {};
        for (const [step, state, act] of screens) {
          await act();
          await stepShown(page, step, state);
          await wait(page, 50);
          const now = await places(page);
          // Kept still, and still in the window as it is: no scrolling to reach a part.
          if (await page.evaluate(() => { const m = document.querySelector('.wiz-main'); return m.scrollHeight > m.clientHeight + 1; }))
            moved.push(`${lang} ${step} ${state}: needs scrolling`);
          if (!first[step]) {
            first[step] = now;
            continue;
          }
          const was = first[step];
          for (const [part, y] of Object.entries(now)) {
            if (y !== null && was[part] !== null && y !== was[part]) moved.push(`${lang} ${step} ${state}: ${part} at ${y}, ${was[part]} at first`);
            // The bar shows only while listening.
            if ((y === null) !== (was[part] === null) && part !== 'bar') moved.push(`${lang} ${step} ${state}: ${part} ${y === null ? 'gone' : 'came'}`);
          }
        }
      });
    } finally {
      await view.close();
    }
    assert.deepEqual(moved, []);
  });
}
