// The sections that show the settings record: How to dictate, Language,
// Shortcuts, General, Startup and Feedback. Each draws from the page's kept
// record and changes it only through the back end, so what is shown is
// always what is stored.

import {
  currentSettings, errorText, fill, invoke, loadSettings, onSettingsLoaded, saveSettings, t,
} from './settings-store.js';
import { enhanceLangSelect } from './shared/dictation-lang-dropdown.js';
import { iconElement } from './shared/icons.js';
import { keepWhole, unbreakable } from './shared/keep-whole.js';
import {
  DEFAULT_SHORTCUTS, MODIFIERS, MODIFIER_CODES, formatShortcut, isSuperKey, modifierList, normalizeShortcut,
  shortcutParts, trackSuperKey,
} from './shared/shortcuts.js';
import { STYLE_LANGUAGES, UNKNOWN_LANG, UNKNOWN_LANG_LABEL, styleLangName } from './shared/style-languages.js';

const byId = (id) => document.getElementById(id);

// How long a Shortcuts status message stays before it clears itself.
export const STATUS_CLEAR_MS = 2500;

for (const button of document.querySelectorAll('.section .info-btn')) {
  if (!button.firstElementChild) {
    const icon = iconElement('info');
    if (icon) button.append(icon);
  }
}

// --- Language ------------------------------------------------------------------

const languageSelect = byId('language-select');
const languageBadge = byId('language-badge');
const languageHint = byId('language-hint');
const languageArrow = byId('language-arrow');
const languageDot = byId('language-dot');

languageSelect.setAttribute('aria-label', t('settings.language.row'));
{
  const unknown = document.createElement('option');
  unknown.value = UNKNOWN_LANG;
  unknown.textContent = UNKNOWN_LANG_LABEL;
  const options = STYLE_LANGUAGES.map(({ code, name }) => {
    const option = document.createElement('option');
    option.value = code;
    option.textContent = name;
    return option;
  });
  languageSelect.replaceChildren(unknown, ...options);
}
enhanceLangSelect(languageSelect);

const renderLanguage = (record) => {
  const language = (record && typeof record.language === 'string' && record.language) || UNKNOWN_LANG;
  const set = language !== UNKNOWN_LANG;
  languageSelect.value = language;
  languageSelect.dispatchEvent(new Event('orl-refresh'));
  languageArrow.hidden = set;
  if (languageDot) languageDot.hidden = set;
  languageBadge.dataset.state = set ? 'set' : 'unset';
  languageBadge.textContent = set ? styleLangName(language) : t('popup.lang.notSet');
  languageHint.textContent = set
    ? t('settings.language.hintSet', { language: styleLangName(language) })
    : t('settings.language.hintUnset');
};

languageSelect.addEventListener('change', () => {
  // A refused choice is put back by drawing the kept record again.
  saveSettings({ language: languageSelect.value })
    .catch(() => {})
    .then(() => renderLanguage(currentSettings()));
});

// --- Shortcuts -------------------------------------------------------------------

const STORED_MODIFIER_NAMES = { ctrl: 'Ctrl', alt: 'Alt', shift: 'Shift', meta: 'Super' };
const SETTING_OF_ROW = { toggle: 'shortcut', cancel: 'cancel_shortcut' };

// A stored text such as "Ctrl+Shift+KeyD" as a record; null when it names no key.
export const parseShortcut = (stored) => {
  if (typeof stored !== 'string') return null;
  const parts = stored.split('+');
  const record = { ctrl: false, alt: false, shift: false, meta: false, code: parts.pop() };
  for (const part of parts) {
    const name = part.trim().toLowerCase();
    if (name === 'ctrl' || name === 'control') record.ctrl = true;
    else if (name === 'alt') record.alt = true;
    else if (name === 'shift') record.shift = true;
    else if (name === 'super' || name === 'meta') record.meta = true;
  }
  return normalizeShortcut(record);
};

export const shortcutText = (record) => [...MODIFIERS.filter((m) => record[m]).map((m) => STORED_MODIFIER_NAMES[m]),
  record.code].join('+');

const shortcutOf = (row, record = currentSettings()) =>
  parseShortcut(record ? record[SETTING_OF_ROW[row]] : null) || { ...DEFAULT_SHORTCUTS[row] };

const drawKeycaps = (holder, shortcut) => {
  const nodes = [];
  for (const part of shortcutParts(shortcut)) {
    if (nodes.length) {
      const plus = document.createElement('span');
      plus.className = 'keycap-plus';
      plus.textContent = '+';
      nodes.push(plus);
    }
    const cap = document.createElement('kbd');
    cap.className = 'keycap';
    cap.textContent = part;
    nodes.push(cap);
  }
  holder.replaceChildren(...nodes);
};

const feedbackDictate = byId('feedback-dictate');

const drawFeedbackKeys = (shortcut) => {
  const keys = document.createElement('b');
  keys.className = 'feedback-keys';
  keys.textContent = shortcutParts(shortcut).join(' + ');
  fill(feedbackDictate, 'desktop.feedback.dictate', { keys });
  keepWhole(keys);
};

export const renderShortcuts = (record = currentSettings()) => {
  const toggle = shortcutOf('toggle', record);
  const cancel = shortcutOf('cancel', record);
  drawKeycaps(byId('shortcut-toggle-keys'), toggle);
  drawKeycaps(byId('shortcut-cancel-keys'), cancel);
  drawKeycaps(byId('how-to-toggle-keys'), toggle);
  drawKeycaps(byId('how-to-cancel-keys'), cancel);
  drawFeedbackKeys(toggle);
};

// The status line under the rows; each message clears itself unless a newer
// one has taken its place.
const shortcutStatus = byId('shortcut-status');
let statusToken = 0;

const showStatus = (message, tone) => {
  const token = ++statusToken;
  shortcutStatus.textContent = message;
  shortcutStatus.classList.toggle('ok', tone === 'ok');
  shortcutStatus.classList.toggle('err', tone === 'err');
  setTimeout(() => {
    if (token !== statusToken) return;
    shortcutStatus.textContent = '';
    shortcutStatus.classList.remove('ok', 'err');
  }, STATUS_CLEAR_MS);
};

const rows = {
  toggle: document.querySelector('.shortcut-row[data-row="toggle"]'),
  cancel: document.querySelector('.shortcut-row[data-row="cancel"]'),
};
const changeButtons = { toggle: byId('shortcut-toggle-change'), cancel: byId('shortcut-cancel-change') };

// The row that takes the next key press, or null.
let capturing = null;

// While a row waits, the program's global shortcuts let go of their keys, or
// the page would never see them. The back end ends a pause by itself after a
// while unless it is renewed, so a page that dies cannot leave it paused.
export const PAUSE_RENEW_MS = 4000;
let pauseRenewal = null;
const pauseShortcuts = (paused) => {
  if (paused === (pauseRenewal !== null)) return;
  clearInterval(pauseRenewal);
  pauseRenewal = null;
  const ask = () => invoke('shortcuts_pause', { paused }).catch(() => {});
  ask();
  if (paused) pauseRenewal = setInterval(ask, PAUSE_RENEW_MS);
};

const setCapturing = (row) => {
  capturing = row;
  pauseShortcuts(row !== null);
  for (const name of Object.keys(rows)) {
    const active = name === row;
    rows[name].classList.toggle('is-capturing', active);
    rows[name].querySelector('.prompt').hidden = !active;
    changeButtons[name].textContent = t(active ? 'common.cancel' : 'settings.shortcuts.change');
  }
};
setCapturing(null);

for (const row of Object.keys(rows)) {
  changeButtons[row].addEventListener('click', () => setCapturing(capturing === row ? null : row));
}

// Stores `patch` and says `done`, or the back end's refusal; the rows show
// what is stored either way.
const saveShortcuts = (patch, done) => {
  saveSettings(patch).then(
    () => {
      renderShortcuts();
      showStatus(done, 'ok');
    },
    (error) => {
      renderShortcuts();
      showStatus(errorText(error), 'err');
    });
};

// Followed from the page's start, so that a Super key pressed before Change
// still counts.
const superHeld = trackSuperKey(window);

// A press while a row captures: decides what becomes of it.
const capture = (row, event) => {
  const shortcut = normalizeShortcut({
    ctrl: event.ctrlKey, alt: event.altKey, shift: event.shiftKey, meta: superHeld(event), code: event.code,
  });
  setCapturing(null);
  if (!shortcut) return;
  const modified = MODIFIERS.some((m) => shortcut[m]);
  const escape = shortcut.code === 'Escape';
  if (!modified && !/^F\d+$/.test(shortcut.code) && !(escape && row === 'cancel')) {
    const key = escape ? 'settings.shortcuts.escOnlyCancel' : 'settings.shortcuts.needsModifier';
    showStatus(t(key, { modifiers: modifierList() }), 'err');
    return;
  }
  const other = row === 'toggle' ? 'cancel' : 'toggle';
  if (formatShortcut(shortcut) === formatShortcut(shortcutOf(other))) {
    const action = t(row === 'toggle' ? 'common.cancel' : 'popup.shortcuts.startStop');
    showStatus(t('settings.shortcuts.alreadyBound', { action }), 'err');
    return;
  }
  saveShortcuts({ [SETTING_OF_ROW[row]]: shortcutText(shortcut) },
    t('settings.shortcuts.bound', { keys: unbreakable(formatShortcut(shortcut)) }));
};

// Registered on the window in the capturing phase, so that the press reaches
// nothing else of the page (the language list, a focused button) first.
window.addEventListener('keydown', (event) => {
  const row = capturing;
  if (!row || !currentSettings()) return;
  if (event.repeat || typeof event.code !== 'string' || MODIFIER_CODES.includes(event.code) || isSuperKey(event)) {
    return;
  }
  event.preventDefault();
  event.stopImmediatePropagation();
  capture(row, event);
}, true);

// The capture ends when the window loses the focus or the page goes away.
window.addEventListener('blur', () => {
  if (capturing) setCapturing(null);
});
window.addEventListener('pagehide', () => setCapturing(null));

byId('shortcuts-reset').addEventListener('click', () => {
  setCapturing(null);
  saveShortcuts({
    [SETTING_OF_ROW.toggle]: shortcutText(DEFAULT_SHORTCUTS.toggle),
    [SETTING_OF_ROW.cancel]: shortcutText(DEFAULT_SHORTCUTS.cancel),
  }, t('settings.shortcuts.resetDone'));
});

// --- General -------------------------------------------------------------------

const SWITCHES = [
  [byId('sounds'), 'sounds'],
  [byId('copy-to-clipboard'), 'copy_to_clipboard'],
];

const renderSwitches = (record) => {
  if (!record) return;
  for (const [input, key] of SWITCHES) {
    input.checked = record[key] === true;
    input.disabled = false;
  }
};

for (const [input, key] of SWITCHES) {
  input.addEventListener('change', () => {
    saveSettings({ [key]: input.checked }).then(
      (record) => renderSwitches(record),
      // The switch goes back to what is stored.
      () => loadSettings().catch(() => renderSwitches(currentSettings())));
  });
}

// --- Startup -------------------------------------------------------------------

const startAtLogin = byId('start-at-login');
const startupBlocked = byId('startup-blocked');

// The blocked line names a place of another system's start-up settings; it
// is never shown where the back end runs on Linux.
let systemAnswer = null;
const systemName = () => {
  if (!systemAnswer) systemAnswer = invoke('app_info').then((info) => String(info && info.system), () => '');
  return systemAnswer;
};

let startupToken = 0;

export const renderStartup = () => {
  const token = ++startupToken;
  return Promise.all([invoke('startup_state').then((state) => ({ state }), () => ({ failed: true })), systemName()])
    .then(([{ state, failed }, system]) => {
      if (token !== startupToken) return;
      const record = currentSettings();
      if (failed || !state || typeof state !== 'object') {
        startAtLogin.checked = Boolean(record && record.start_at_login === true);
        startupBlocked.hidden = true;
      } else {
        startAtLogin.checked = state.on === true;
        startupBlocked.hidden = !(state.blocked === true && system !== 'Linux');
      }
      startAtLogin.disabled = false;
    });
};

startAtLogin.addEventListener('change', () => {
  saveSettings({ start_at_login: startAtLogin.checked })
    .catch(() => {})
    .then(renderStartup);
});

// --- Feedback ------------------------------------------------------------------

const feedbackForm = byId('feedback-form');
const feedbackMessage = byId('feedback-message');
const feedbackStatus = byId('feedback-status');
const feedbackSend = byId('feedback-send');
const feedbackDone = byId('feedback-done');
const choices = [...byId('feedback-choices').querySelectorAll('button[data-rating]')];
let rating = null;

const choose = (value) => {
  rating = value;
  for (const button of choices) {
    const chosen = button.dataset.rating === value;
    button.classList.toggle('is-active', chosen);
    button.setAttribute('aria-pressed', chosen ? 'true' : 'false');
  }
};

for (const button of choices) button.addEventListener('click', () => choose(button.dataset.rating));

feedbackForm.addEventListener('submit', (event) => {
  event.preventDefault();
  if (feedbackSend.disabled) return;
  const message = feedbackMessage.value.trim();
  if (!message && !rating) {
    feedbackStatus.textContent = t('feedback.empty');
    return;
  }
  feedbackStatus.textContent = '';
  feedbackSend.disabled = true;
  feedbackSend.setAttribute('aria-busy', 'true');
  invoke('send_feedback', { message, rating }).then(
    () => {
      feedbackForm.hidden = true;
      feedbackDone.hidden = false;
    },
    (error) => {
      feedbackStatus.textContent = errorText(error);
    }).finally(() => {
    feedbackSend.disabled = false;
    feedbackSend.removeAttribute('aria-busy');
  });
});

byId('feedback-again').addEventListener('click', () => {
  feedbackForm.reset();
  feedbackMessage.value = '';
  choose(null);
  feedbackStatus.textContent = '';
  feedbackForm.hidden = false;
  feedbackDone.hidden = true;
});

// --- Loading ---------------------------------------------------------------------

renderShortcuts(null);

onSettingsLoaded((record) => {
  renderLanguage(record);
  renderShortcuts(record);
  renderSwitches(record);
  renderStartup();
});
