// Shortcut records {ctrl, alt, shift, meta, code} and their display. The code
// is the physical key's code, so a binding follows the key on any layout.

import { text } from './text.js';

export const DEFAULT_SHORTCUTS = Object.freeze({
  toggle: Object.freeze({ ctrl: true, alt: false, shift: false, meta: false, code: 'Space' }),
  cancel: Object.freeze({ ctrl: false, alt: false, shift: false, meta: false, code: 'Escape' }),
});

// Codes that can never be the key of a shortcut.
export const MODIFIER_CODES = Object.freeze([
  'ControlLeft', 'ControlRight', 'ShiftLeft', 'ShiftRight', 'AltLeft', 'AltRight',
  'MetaLeft', 'MetaRight', 'OSLeft', 'OSRight',
]);

// The key that a shortcut stores as Super, as the web views name it: WebKitGTK
// calls it key "Super" with code "OSLeft" or "OSRight", others "Meta" or "OS";
// X puts Hyper on the same modifier.
const SUPER_CODES = Object.freeze(['MetaLeft', 'MetaRight', 'OSLeft', 'OSRight']);
const SUPER_KEYS = Object.freeze(['Meta', 'OS', 'Super', 'Hyper']);

export const isSuperKey = (event) => SUPER_CODES.includes(event.code) || SUPER_KEYS.includes(event.key);

// Follows the Super keys held down in `target` (a window) and answers whether
// Super is held for a key event there. The key event's own metaKey tells
// first: WebKitGTK sets it only for GDK's Meta modifier, and the Linux window
// host marks a key pressed with Super so, which also covers a Super key that
// was down before the window got the keyboard. The Super key's own press and
// release are followed for a web view that tells nothing on the keys pressed
// with it; a window that loses the focus no longer hears the release, and
// forgets what it held.
export function trackSuperKey(target) {
  const held = new Set();
  target.addEventListener('keydown', (event) => {
    if (isSuperKey(event)) held.add(event.code || event.key);
  }, true);
  target.addEventListener('keyup', (event) => {
    if (isSuperKey(event)) held.delete(event.code || event.key);
  }, true);
  target.addEventListener('blur', () => held.clear());
  return (event) => Boolean(event.metaKey) || held.size > 0
    || SUPER_KEYS.some((name) => typeof event.getModifierState === 'function' && event.getModifierState(name));
}

// id -> [catalogue key, English name]
const KEY_NAMES = Object.freeze({
  ctrl: ['keys.ctrl', 'Ctrl'],
  alt: ['keys.alt', 'Alt'],
  shift: ['keys.shift', 'Shift'],
  meta: ['keys.meta', 'Meta'],
  Space: ['keys.space', 'Space'],
  Escape: ['keys.esc', 'Esc'],
  Enter: ['keys.enter', 'Enter'],
  Tab: ['keys.tab', 'Tab'],
  Backspace: ['keys.backspace', 'Backspace'],
  Delete: ['keys.delete', 'Delete'],
  CapsLock: ['keys.capsLock', 'CapsLock'],
  ArrowUp: ['keys.up', 'Up'],
  ArrowDown: ['keys.down', 'Down'],
  ArrowLeft: ['keys.left', 'Left'],
  ArrowRight: ['keys.right', 'Right'],
});

// The modifiers in the order a shortcut names them.
export const MODIFIERS = Object.freeze(['ctrl', 'alt', 'shift', 'meta']);

function keyName(id) {
  const [key, english] = KEY_NAMES[id];
  return text(key, english);
}

export function normalizeShortcut(value) {
  if (!value || typeof value !== 'object') return null;
  const code = value.code;
  if (typeof code !== 'string' || code === '' || MODIFIER_CODES.includes(code)) return null;
  return {
    ctrl: Boolean(value.ctrl),
    alt: Boolean(value.alt),
    shift: Boolean(value.shift),
    meta: Boolean(value.meta),
    code,
  };
}

export function formatKeyCode(code) {
  if (!code) return '';
  if (Object.hasOwn(KEY_NAMES, code)) return keyName(code);
  if (code.startsWith('Key') && code.length > 3) return code.slice(3);
  if (code.startsWith('Digit') && code.length > 5) return code.slice(5);
  if (code.startsWith('Numpad') && code.length > 6) {
    return text('keys.numpad', 'Num {key}', { key: code.slice(6) });
  }
  return code;
}

// The names of the held modifiers, then the key's name.
export function shortcutParts(record) {
  return [...MODIFIERS.filter((m) => record[m]).map(keyName), formatKeyCode(record.code)];
}

export function formatShortcut(record) {
  if (!record) return '';
  return shortcutParts(record).join('+');
}

export function modifierList() {
  const names = MODIFIERS.map(keyName);
  try {
    const lang = globalThis.orlI18n?.lang || 'en';
    return new Intl.ListFormat(lang, { type: 'disjunction' }).format(names);
  } catch {
    return names.join(', ');
  }
}
