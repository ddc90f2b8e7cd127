// i18n.js in the browser: the language pick, the lookup chain, `t`, `fill`
// and `apply`, over a small catalogue made for the cases.

import { test } from 'node:test';
import assert from 'node:assert/strict';
import { pageSession } from './harness.mjs';

const CATALOGUE = {
  languages: [
    { code: 'en' }, { code: 'de' }, { code: 'fr' }, { code: 'es' }, { code: 'es-419', variantOf: 'es' },
    { code: 'pt-BR' }, { code: 'pt-PT' },
  ],
  catalogs: {
    en: {
      meta_locale: 'en', which: 'en', chain_en: 'from en', chain_es: 'from en', chain_variant: 'from en',
      greet: 'Hello {name}', press: 'Press {keys}', two_slots: '{a} and {b}, not {c}',
      items__one: '{count} item', items__other: '{count} items', total__other: '{count} in all',
      plain: 'Plain', markup: 'Look <b>here</b>', field_label: 'Your e-mail', field_hint: 'you@example.com',
    },
    de: { meta_locale: 'de', which: 'de', items__one: '{count} Ding', items__other: '{count} Dinge' },
    fr: { meta_locale: 'fr', which: 'fr' },
    es: { meta_locale: 'es', which: 'es', chain_es: 'from es', chain_variant: 'from es', empty_in_variant: 'from es' },
    'es-419': { which: 'es-419', chain_variant: 'from es-419', empty_in_variant: '' },
    'pt-BR': { meta_locale: 'pt-BR', which: 'pt-BR' },
    'pt-PT': { meta_locale: 'pt-PT', which: 'pt-PT' },
  },
};

const openPage = pageSession();

const open = (options) => openPage('/__test__/i18n.html', { catalogue: CATALOGUE, ...options });

test('language pick', async (t) => {
  const cases = [
    { name: 'ORL_UI_LANG wins over the web view', uiLang: 'de', languages: ['fr'], picked: 'de', lang: 'de' },
    { name: 'a variant names its base for formats', uiLang: 'es-419', picked: 'es-419', lang: 'es' },
    { name: 'exact code ignoring case', languages: ['PT-br'], picked: 'pt-BR', lang: 'pt-BR' },
    { name: 'pt alone is Brazilian', languages: ['pt'], picked: 'pt-BR', lang: 'pt-BR' },
    { name: 'pt with a region is European', languages: ['pt-AO'], picked: 'pt-PT', lang: 'pt-PT' },
    { name: 'es alone', languages: ['es'], picked: 'es', lang: 'es' },
    { name: 'es-ES is Spain', languages: ['es-ES'], picked: 'es', lang: 'es' },
    { name: 'es-es ignoring case', languages: ['es_es.UTF-8'], picked: 'es', lang: 'es' },
    { name: 'es with another region is Latin American', languages: ['es-MX'], picked: 'es-419', lang: 'es' },
    { name: 'system form with "_" and "."', languages: ['de_AT.UTF-8'], picked: 'de', lang: 'de' },
    { name: 'base language', languages: ['fr-CA'], picked: 'fr', lang: 'fr' },
    { name: 'C and POSIX are skipped', languages: ['C', 'POSIX', 'fr'], picked: 'fr', lang: 'fr' },
    { name: 'C.UTF-8 is skipped', languages: ['C.UTF-8', 'de'], picked: 'de', lang: 'de' },
    { name: 'an unknown tag gives way to the next', languages: ['ja', 'de'], picked: 'de', lang: 'de' },
    { name: 'English with a region', languages: ['en-GB', 'de'], picked: 'en', lang: 'en' },
    { name: 'nothing known falls back to English', languages: ['ja'], picked: 'en', lang: 'en' },
    { name: 'an empty ORL_UI_LANG counts as unset', uiLang: '', languages: ['fr'], picked: 'fr', lang: 'fr' },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      const p = await open({ uiLang: c.uiLang, languages: c.languages });
      try {
        const got = await p.page.evaluate(() => ({ picked: orlI18n.t('which'), lang: orlI18n.lang }));
        assert.deepEqual(got, { picked: c.picked, lang: c.lang });
      } finally {
        await p.close();
      }
    });
  }
});

test('pt without both Portuguese catalogues takes the base rule', async () => {
  const catalogue = structuredClone(CATALOGUE);
  catalogue.languages = catalogue.languages.filter((l) => l.code !== 'pt-PT');
  const p = await open({ catalogue, languages: ['pt-AO', 'fr'] });
  try {
    assert.equal(await p.page.evaluate(() => orlI18n.t('which')), 'fr');
  } finally {
    await p.close();
  }
});

test('lookup chain through a variant', async (t) => {
  const p = await open({ uiLang: 'es-419' });
  try {
    const cases = [
      ['chain.variant', 'from es-419'],
      ['chain.es', 'from es'],
      ['chain.en', 'from en'],
      ['empty.in.variant', 'from es'],
    ];
    for (const [key, want] of cases)
      await t.test(key, async () => assert.equal(await p.page.evaluate((k) => orlI18n.t(k), key), want));
  } finally {
    await p.close();
  }
});

test('a missing key answers the empty text and names the key on the console', async () => {
  const p = await open({});
  try {
    assert.equal(await p.page.evaluate(() => orlI18n.t('no.such.key')), '');
    assert.deepEqual(p.console.filter((m) => m.type === 'error').map((m) => m.text),
      ['Orlavine interface text: no string for "no.such.key"']);
  } finally {
    await p.close();
  }
});

test('no catalogue at all: empty texts, English formats', async () => {
  const p = await open({ catalogue: null, languages: ['de'] });
  try {
    assert.deepEqual(await p.page.evaluate(() => [orlI18n.t('plain'), orlI18n.lang]), ['', 'en']);
    assert.deepEqual(p.errors, []);
  } finally {
    await p.close();
  }
});

test('plurals and placeholders', async (t) => {
  const cases = [
    { name: 'one', lang: 'en', key: 'items', args: { count: 1 }, want: '1 item' },
    { name: 'other', lang: 'en', key: 'items', args: { count: 5 }, want: '5 items' },
    { name: 'zero is other in English', lang: 'en', key: 'items', args: { count: 0 }, want: '0 items' },
    { name: 'only the other form', lang: 'en', key: 'total', args: { count: 1 }, want: '1 in all' },
    { name: 'a count that is text is no count', lang: 'en', key: 'greet', args: { count: '3', name: 'Ana' },
      want: 'Hello Ana' },
    { name: 'a named placeholder', lang: 'en', key: 'greet', args: { name: 'Ana' }, want: 'Hello Ana' },
    { name: 'an unknown placeholder is kept', lang: 'en', key: 'greet', args: { other: 'x' }, want: 'Hello {name}' },
    { name: 'values are text, never markup', lang: 'en', key: 'greet', args: { name: '<img src=x>' },
      want: 'Hello <img src=x>' },
    { name: 'a number value', lang: 'en', key: 'greet', args: { name: 7 }, want: 'Hello 7' },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      const p = await open({ uiLang: c.lang });
      try {
        assert.equal(await p.page.evaluate(([k, a]) => orlI18n.t(k, a), [c.key, c.args]), c.want);
      } finally {
        await p.close();
      }
    });
  }
});

test('a count in the page language\'s number format and plural rules', async () => {
  const p = await open({ uiLang: 'de' });
  try {
    const got = await p.page.evaluate(() => ({
      many: orlI18n.t('items', { count: 1234.5 }),
      manyWant: `${new Intl.NumberFormat('de').format(1234.5)} Dinge`,
      one: orlI18n.t('items', { count: 1 }),
    }));
    assert.equal(got.many, got.manyWant);
    assert.equal(got.one, '1 Ding');
  } finally {
    await p.close();
  }
});

test('a count on a key without plural forms has no text', async () => {
  const p = await open({});
  try {
    assert.equal(await p.page.evaluate(() => orlI18n.t('plain', { count: 2 })), '');
    assert.deepEqual(p.console.filter((m) => m.type === 'error').map((m) => m.text),
      ['Orlavine interface text: no string for "plain"']);
  } finally {
    await p.close();
  }
});

test('fill with slots', async (t) => {
  const p = await open({});
  try {
    const cases = [
      {
        name: 'a slot argument is placed, not copied',
        run: () => {
          const host = document.createElement('p');
          const keys = document.createElement('kbd');
          keys.textContent = 'Ctrl+Space';
          orlI18n.fill(host, 'press', { keys });
          return { html: host.outerHTML, same: host.lastChild === keys, pieces: host.childNodes.length };
        },
        want: { html: '<p>Press <kbd>Ctrl+Space</kbd></p>', same: true, pieces: 2 },
      },
      {
        name: 'a marked child is the slot; unused children go; other placeholders stay text',
        run: () => {
          const host = document.createElement('p');
          const a = document.createElement('b');
          a.setAttribute('data-i18n-slot', 'a');
          a.textContent = 'A';
          host.append('old text', a, document.createElement('i'));
          orlI18n.fill(host, 'two.slots', { b: 'B' });
          return { html: host.outerHTML, same: host.firstChild === a };
        },
        want: { html: '<p><b data-i18n-slot="a">A</b> and B, not {c}</p>', same: true },
      },
      {
        name: 'an argument slot wins over a marked child',
        run: () => {
          const host = document.createElement('p');
          const marked = document.createElement('b');
          marked.setAttribute('data-i18n-slot', 'keys');
          host.append(marked);
          const given = document.createElement('kbd');
          orlI18n.fill(host, 'press', { keys: given });
          return host.outerHTML;
        },
        want: '<p>Press <kbd></kbd></p>',
      },
      {
        name: 'no slots: plain text, markup characters included',
        run: () => {
          const host = document.createElement('p');
          host.append(document.createElement('span'));
          orlI18n.fill(host, 'markup');
          return { text: host.textContent, elements: host.children.length };
        },
        want: { text: 'Look <b>here</b>', elements: 0 },
      },
    ];
    for (const c of cases)
      await t.test(c.name, async () => assert.deepEqual(await p.page.evaluate(c.run), c.want));
  } finally {
    await p.close();
  }
});

test('apply fills text, attributes and the page language', async () => {
  const p = await open({ uiLang: 'de' });
  try {
    const got = await p.page.evaluate(() => {
      const body = document.body;
      const title = document.createElement('h1');
      title.setAttribute('data-i18n', 'plain');
      title.textContent = 'stale';
      const line = document.createElement('p');
      line.setAttribute('data-i18n', 'press');
      const keys = document.createElement('kbd');
      keys.setAttribute('data-i18n-slot', 'keys');
      keys.setAttribute('data-i18n', 'which');
      line.append(keys);
      const field = document.createElement('input');
      field.setAttribute('data-i18n-attr', 'aria-label:field.label; placeholder : field.hint ;;title:;:plain');
      body.append(title, line, field);
      orlI18n.apply();
      return {
        title: title.textContent,
        line: line.outerHTML,
        label: field.getAttribute('aria-label'),
        hint: field.getAttribute('placeholder'),
        hasTitle: field.hasAttribute('title'),
        lang: document.documentElement.lang,
      };
    });
    assert.deepEqual(got, {
      title: 'Plain',
      line: '<p data-i18n="press">Press <kbd data-i18n-slot="keys" data-i18n="which">de</kbd></p>',
      label: 'Your e-mail',
      hint: 'you@example.com',
      hasTitle: false,
      lang: 'de',
    });
  } finally {
    await p.close();
  }
});

test('apply on an element leaves the page language alone', async () => {
  const p = await open({ uiLang: 'fr' });
  try {
    const got = await p.page.evaluate(() => {
      const box = document.createElement('div');
      box.setAttribute('data-i18n', 'which');
      const outside = document.createElement('p');
      outside.setAttribute('data-i18n', 'plain');
      document.body.append(box, outside);
      orlI18n.apply(box);
      return [box.textContent, outside.textContent, document.documentElement.lang];
    });
    assert.deepEqual(got, ['fr', '', 'xx']);
  } finally {
    await p.close();
  }
});

test('a second load keeps the first translation object', async () => {
  const p = await open({ uiLang: 'de' });
  try {
    const same = await p.page.evaluate(async () => {
      const first = orlI18n;
      globalThis.ORL_UI_LANG = 'fr';
      await new Promise((resolve, reject) => {
        const s = document.createElement('script');
        s.src = '/i18n.js?again';
        s.onload = resolve;
        s.onerror = reject;
        document.head.append(s);
      });
      return orlI18n === first && Object.isFrozen(orlI18n) && orlI18n.lang === 'de';
    });
    assert.equal(same, true);
  } finally {
    await p.close();
  }
});
