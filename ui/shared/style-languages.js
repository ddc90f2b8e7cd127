// The dictation languages the service accepts, named in the interface
// language when the web view can name them.

import { text } from './text.js';

export const UNKNOWN_LANG = 'unknown';

export const UNKNOWN_LANG_LABEL = text('lang.unknown', 'Unknown');

// English first, the rest alphabetical by English name.
const ENGLISH = Object.freeze([
  ['en', 'English'], ['af', 'Afrikaans'], ['ar', 'Arabic'], ['bn', 'Bengali'], ['bg', 'Bulgarian'],
  ['yue', 'Cantonese'], ['ca', 'Catalan'], ['zh', 'Chinese'], ['hr', 'Croatian'], ['cs', 'Czech'],
  ['da', 'Danish'], ['nl', 'Dutch'], ['et', 'Estonian'], ['fi', 'Finnish'], ['fr', 'French'],
  ['de', 'German'], ['el', 'Greek'], ['gu', 'Gujarati'], ['he', 'Hebrew'], ['hi', 'Hindi'],
  ['hu', 'Hungarian'], ['is', 'Icelandic'], ['id', 'Indonesian'], ['it', 'Italian'], ['ja', 'Japanese'],
  ['kn', 'Kannada'], ['ko', 'Korean'], ['lv', 'Latvian'], ['lt', 'Lithuanian'], ['ms', 'Malay'],
  ['ml', 'Malayalam'], ['mr', 'Marathi'], ['no', 'Norwegian'], ['fa', 'Persian'], ['pl', 'Polish'],
  ['pt', 'Portuguese'], ['pa', 'Punjabi'], ['ro', 'Romanian'], ['ru', 'Russian'], ['sr', 'Serbian'],
  ['sk', 'Slovak'], ['sl', 'Slovenian'], ['es', 'Spanish'], ['sw', 'Swahili'], ['sv', 'Swedish'],
  ['tl', 'Tagalog'], ['ta', 'Tamil'], ['te', 'Telugu'], ['tr', 'Turkish'], ['uk', 'Ukrainian'],
  ['ur', 'Urdu'], ['vi', 'Vietnamese'],
]);

// Browser tags whose code the service spells differently.
const ALIASES = Object.freeze({
  nb: 'no', nn: 'no', iw: 'he', fil: 'tl', in: 'id', 'zh-hk': 'yue', 'zh-mo': 'yue',
});

function englishList() {
  return ENGLISH.map(([code, name]) => Object.freeze({ code, name }));
}

// The list in `lang`; exported apart from the module's own list so that a
// page (or a test) can ask for another language.
export function buildStyleLanguages(lang) {
  if (!lang || lang === 'en' || lang.toLowerCase().startsWith('en-')) return englishList();
  try {
    if (typeof Intl.DisplayNames !== 'function') return englishList();
    const names = new Intl.DisplayNames([lang], { type: 'language', fallback: 'none' });
    const named = ENGLISH.map(([code, english]) => {
      const own = names.of(code);
      if (!own) return { code, name: english };
      const [first] = own;
      return { code, name: first.toLocaleUpperCase(lang) + own.slice(first.length) };
    });
    const collator = new Intl.Collator(lang);
    const rest = named.slice(1).sort((a, b) => collator.compare(a.name, b.name));
    return [named[0], ...rest].map((entry) => Object.freeze(entry));
  } catch {
    return englishList();
  }
}

export const STYLE_LANGUAGES = Object.freeze(buildStyleLanguages(globalThis.orlI18n?.lang || 'en'));

export function styleLangName(code) {
  if (!code || code === UNKNOWN_LANG) return UNKNOWN_LANG_LABEL;
  const entry = STYLE_LANGUAGES.find((l) => l.code === code);
  return entry ? entry.name : code;
}

export function pickStyleLanguage(tags) {
  const alias = (key) => (Object.hasOwn(ALIASES, key) ? ALIASES[key] : undefined);
  const listed = (code) => code !== undefined && STYLE_LANGUAGES.some((l) => l.code === code);
  for (const tag of tags || []) {
    if (typeof tag !== 'string') continue;
    const low = tag.toLowerCase().replace('_', '-');
    const base = low.split('-')[0];
    for (const candidate of [alias(low), low, alias(base), base]) {
      if (listed(candidate)) return candidate;
    }
  }
  return null;
}
