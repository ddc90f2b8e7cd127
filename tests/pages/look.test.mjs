// The carried font and the pictures, in the browser.

import { test } from 'node:test';
import assert from 'node:assert/strict';
import { pageSession } from './harness.mjs';

const openPage = pageSession();

test('the carried font and the pictures', async (t) => {
  const p = await openPage('/__test__/look.html');
  const { page } = p;
  try {
    await page.waitForLoadState('load');
    await page.evaluate(() => document.fonts.ready);

    await t.test('Greek and Cyrillic are drawn with the carried font', async () => {
      await page.evaluate(() => { document.getElementById('mono').style.fontFamily = 'monospace'; });
      const checks = await page.evaluate(async () => {
        const texts = ['Γλώσσα υπαγόρευσης', 'Язык диктовки', 'Dictation'];
        await Promise.all(texts.map((s) => document.fonts.load('16px "Orlavine Inter"', s)));
        return {
          check: texts.map((s) => document.fonts.check('16px "Orlavine Inter"', s)),
          loaded: [...document.fonts].filter((f) => f.family === '"Orlavine Inter"' || f.family === 'Orlavine Inter')
            .filter((f) => f.status === 'loaded').length,
        };
      });
      assert.deepEqual(checks.check, [true, true, true]);
      assert.ok(checks.loaded >= 3, `faces loaded: ${checks.loaded}`);

      // What the engine actually drew each element with.
      const cdp = await p.context.newCDPSession(page);
      await cdp.send('DOM.enable');
      await cdp.send('CSS.enable');
      const { root } = await cdp.send('DOM.getDocument');
      const drawnWith = async (selector) => {
        const { nodeId } = await cdp.send('DOM.querySelector', { nodeId: root.nodeId, selector });
        const { fonts } = await cdp.send('CSS.getPlatformFontsForNode', { nodeId });
        return fonts;
      };
      for (const selector of ['#greek', '#cyrillic', '#latin']) {
        const fonts = await drawnWith(selector);
        assert.ok(fonts.length > 0 && fonts.every((f) => f.isCustomFont && /inter/i.test(f.familyName)),
          `${selector}: ${JSON.stringify(fonts)}`);
      }
      // The check can tell a system font apart.
      const mono = await drawnWith('#mono');
      assert.ok(mono.every((f) => !f.isCustomFont), JSON.stringify(mono));
    });

    await t.test('a picture that cannot be loaded hides its block', async () => {
      const shown = await page.evaluate(async () => {
        const { hideBrokenPictures } = await import('/shared/pictures.js');
        hideBrokenPictures(document);
        const later = document.querySelector('#failed-later img');
        const failed = new Promise((resolve) => later.addEventListener('error', resolve, { once: true }));
        later.src = '/images/windows-microphone-store.png';
        await failed;
        const visible = (id) => getComputedStyle(document.getElementById(id)).display !== 'none';
        return { shown: visible('shown'), early: visible('failed-early'), later: visible('failed-later'),
          width: document.querySelector('#shown img').naturalWidth };
      });
      assert.deepEqual(shown, { shown: true, early: false, later: false, width: 128 });
    });
    assert.deepEqual(p.errors, []);
  } finally {
    await p.close();
  }
});
