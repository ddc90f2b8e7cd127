import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  STYLE_LANGUAGES, UNKNOWN_LANG, UNKNOWN_LANG_LABEL, styleLangName, pickStyleLanguage, buildStyleLanguages,
} from '../../../ui/shared/style-languages.js';

const ENGLISH_ORDER = 'en English, af Afrikaans, ar Arabic, bn Bengali, bg Bulgarian, yue Cantonese, ca Catalan, '
  + 'zh Chinese, hr Croatian, cs Czech, da Danish, nl Dutch, et Estonian, fi Finnish, fr French, de German, '
  + 'el Greek, gu Gujarati, he Hebrew, hi Hindi, hu Hungarian, is Icelandic, id Indonesian, it Italian, '
  + 'ja Japanese, kn Kannada, ko Korean, lv Latvian, lt Lithuanian, ms Malay, ml Malayalam, mr Marathi, '
  + 'no Norwegian, fa Persian, pl Polish, pt Portuguese, pa Punjabi, ro Romanian, ru Russian, sr Serbian, '
  + 'sk Slovak, sl Slovenian, es Spanish, sw Swahili, sv Swedish, tl Tagalog, ta Tamil, te Telugu, '
  + 'tr Turkish, uk Ukrainian, ur Urdu, vi Vietnamese';

test('without a translation the list is the 52 languages in English order', () => {
  assert.equal(STYLE_LANGUAGES.map((l) => `${l.code} ${l.name}`).join(', '), ENGLISH_ORDER);
  assert.equal(STYLE_LANGUAGES.length, 52);
  assert.ok(!STYLE_LANGUAGES.some((l) => l.code === UNKNOWN_LANG));
  assert.ok(Object.isFrozen(STYLE_LANGUAGES));
});

test('styleLangName', () => {
  const cases = [
    [undefined, 'Unknown'], ['', 'Unknown'], ['unknown', 'Unknown'], ['de', 'German'], ['yue', 'Cantonese'],
    ['xx', 'xx'], ['EN', 'EN'],
  ];
  for (const [code, want] of cases) assert.equal(styleLangName(code), want, String(code));
  assert.equal(UNKNOWN_LANG_LABEL, 'Unknown');
});

test('pickStyleLanguage tries alias, tag, alias of base, base, tag by tag', () => {
  const cases = [
    [['nb-NO'], 'no'],
    [['nn'], 'no'],
    [['zh-HK'], 'yue'],
    [['zh-MO'], 'yue'],
    [['zh_TW'], 'zh'],
    [['zh-Hant-TW'], 'zh'],
    [['x-klingon', 'fr-CA'], 'fr'],
    [['iw-IL'], 'he'],
    [['fil-PH'], 'tl'],
    [['in'], 'id'],
    [['EN-us'], 'en'],
    [['pt_BR.UTF-8'], 'pt'],
    [['constructor', 'toString'], null],
    [['unknown'], null],
    [[], null],
    [null, null],
  ];
  for (const [tags, want] of cases) assert.equal(pickStyleLanguage(tags), want, JSON.stringify(tags));
});

test('under German the list is named in German, English first, the rest by German collation', () => {
  const list = buildStyleLanguages('de');
  assert.equal(list.length, 52);
  assert.deepEqual(list[0], { code: 'en', name: 'Englisch' });
  const rest = list.slice(1).map((l) => l.name);
  const collator = new Intl.Collator('de');
  assert.deepEqual(rest, [...rest].sort(collator.compare));
  assert.equal(list.find((l) => l.code === 'de').name, 'Deutsch');
  for (const { name } of list) assert.equal(name[0], name[0].toLocaleUpperCase('de'), name);
  assert.deepEqual(new Set(list.map((l) => l.code)), new Set(STYLE_LANGUAGES.map((l) => l.code)));
});

test('without display names, or when they fail, the list stays English', () => {
  const saved = Intl.DisplayNames;
  try {
    delete Intl.DisplayNames;
    assert.equal(buildStyleLanguages('de').map((l) => `${l.code} ${l.name}`).join(', '), ENGLISH_ORDER);
    Intl.DisplayNames = class { constructor() { throw new RangeError('no data'); } };
    assert.equal(buildStyleLanguages('fr').map((l) => `${l.code} ${l.name}`).join(', '), ENGLISH_ORDER);
  } finally {
    Intl.DisplayNames = saved;
  }
});

test('the module follows the page translation when it loads', async () => {
  globalThis.orlI18n = { lang: 'de', t: (key) => (key === 'lang.unknown' ? 'Unbekannt' : '') };
  try {
    const m = await import('../../../ui/shared/style-languages.js?lang=de');
    assert.equal(m.STYLE_LANGUAGES[0].name, 'Englisch');
    assert.equal(m.UNKNOWN_LANG_LABEL, 'Unbekannt');
    assert.equal(m.styleLangName('unknown'), 'Unbekannt');
    assert.equal(m.styleLangName('fr'), 'Französisch');
  } finally {
    delete globalThis.orlI18n;
  }
});
