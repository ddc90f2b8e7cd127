// The real catalogue in languages whose texts run long (German, Russian) or
// use another script (Greek, Russian): the page is translated from the
// program's own catalogue and drawn with the carried font, not a system one.
// A screenshot of each is left in ORL_ARTEFACTS for a person to look at.

import { test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { tmpdir } from 'node:os';
import { pageSession } from './harness.mjs';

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
