import { test, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import {
  DEFAULT_SHORTCUTS, MODIFIER_CODES, normalizeShortcut, formatKeyCode, formatShortcut, modifierList,
} from '../../../ui/shared/shortcuts.js';

afterEach(() => { delete globalThis.orlI18n; });

test('normalizeShortcut takes only a real key as the shortcut key', () => {
  const cases = [
    [null, null],
    ['Ctrl+Space', null],
    [{}, null],
    [{ code: '' }, null],
    [{ code: 42 }, null],
    [{ code: 'ShiftLeft', ctrl: true }, null],
    [{ code: 'KeyA' }, { ctrl: false, alt: false, shift: false, meta: false, code: 'KeyA' }],
    [{ code: 'Space', ctrl: 1, shift: 'yes', extra: 'x' }, { ctrl: true, alt: false, shift: true, meta: false, code: 'Space' }],
    [{ code: 'F5', meta: true, alt: true }, { ctrl: false, alt: true, shift: false, meta: true, code: 'F5' }],
  ];
  for (const [input, want] of cases) {
    assert.deepEqual(normalizeShortcut(input), want, JSON.stringify(input));
  }
  for (const code of MODIFIER_CODES) {
    assert.equal(normalizeShortcut({ code, ctrl: true }), null, code);
  }
  const source = { code: 'KeyA', ctrl: true };
  assert.notEqual(normalizeShortcut(source), source);
});

test('formatKeyCode names keys in English without a translation', () => {
  const cases = [
    ['', ''], [undefined, ''], ['Numpad7', 'Num 7'], ['NumpadAdd', 'Num Add'], ['Digit1', '1'], ['KeyA', 'A'],
    ['F12', 'F12'], ['BracketLeft', 'BracketLeft'], ['Space', 'Space'], ['Escape', 'Esc'], ['Enter', 'Enter'],
    ['Tab', 'Tab'], ['Backspace', 'Backspace'], ['Delete', 'Delete'], ['CapsLock', 'CapsLock'],
    ['ArrowUp', 'Up'], ['ArrowDown', 'Down'], ['ArrowLeft', 'Left'], ['ArrowRight', 'Right'],
    ['toString', 'toString'],
  ];
  for (const [code, want] of cases) assert.equal(formatKeyCode(code), want, String(code));
});

test('formatShortcut puts modifiers in a fixed order before the key', () => {
  const cases = [
    [null, ''],
    [DEFAULT_SHORTCUTS.toggle, 'Ctrl+Space'],
    [DEFAULT_SHORTCUTS.cancel, 'Esc'],
    [{ shift: true, ctrl: true, code: 'KeyD' }, 'Ctrl+Shift+D'],
    [{ meta: true, shift: true, alt: true, ctrl: true, code: 'Digit3' }, 'Ctrl+Alt+Shift+Meta+3'],
    [{ alt: true, code: 'Numpad0' }, 'Alt+Num 0'],
  ];
  for (const [record, want] of cases) assert.equal(formatShortcut(record), want, JSON.stringify(record));
});

test('key names follow the translation, and English fills its gaps', () => {
  const texts = { 'keys.ctrl': 'Strg', 'keys.space': 'Leertaste', 'keys.numpad': 'Ziffernblock {key}' };
  globalThis.orlI18n = { lang: 'de', t: (key, args = {}) => (texts[key] || '').replace('{key}', args.key) };
  assert.equal(formatShortcut({ ctrl: true, shift: true, code: 'Space' }), 'Strg+Shift+Leertaste');
  assert.equal(formatKeyCode('Numpad4'), 'Ziffernblock 4');
  assert.equal(formatKeyCode('Escape'), 'Esc');
});

test('modifierList is an "or" list in the interface language', () => {
  assert.equal(modifierList(), 'Ctrl, Alt, Shift, or Meta');
  const saved = Intl.ListFormat;
  try {
    delete Intl.ListFormat;
    assert.equal(modifierList(), 'Ctrl, Alt, Shift, Meta');
  } finally {
    Intl.ListFormat = saved;
  }
});

test('the defaults are Ctrl+Space and a bare Escape', () => {
  assert.deepEqual({ ...DEFAULT_SHORTCUTS.toggle }, { ctrl: true, alt: false, shift: false, meta: false, code: 'Space' });
  assert.deepEqual({ ...DEFAULT_SHORTCUTS.cancel }, { ctrl: false, alt: false, shift: false, meta: false, code: 'Escape' });
});
