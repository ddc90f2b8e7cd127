// The first-run setup: one small step per screen (microphone, account, the
// dictation language while none is set, a practice dictation, ready), shown as
// a layer over the settings page. Every answer that arrives late is checked
// against the step that is current now, so a step that was left never changes
// the screen.

import { invoke, listen, t, errorText, pictureAddress } from './settings-store.js';
import { createTrace } from './shared/wave-trace.js';
import { createMicPicker } from './shared/mic-picker.js';
import { findMic, desktopMicSource, ROUND_GAP_MS } from './mic-search.js';
import { foundChoice } from './shared/mic-finder.js';
import { enhanceLangSelect } from './shared/dictation-lang-dropdown.js';
import { STYLE_LANGUAGES, UNKNOWN_LANG, pickStyleLanguage } from './shared/style-languages.js';
import { formatKeyCode, MODIFIER_CODES } from './shared/shortcuts.js';
import { identiconUrl } from './shared/identicon.js';
import { iconElement } from './shared/icons.js';
import { hideBrokenPictures } from './shared/pictures.js';
import { keepWhole } from './shared/keep-whole.js';

export { pictureAddress };

// How long the two screens that move on by themselves stay, and how long a
// box that lost the focus waits before the screen says so.
export const ADVANCE_MS = 1600;
const BLUR_SETTLE_MS = 300;
const FIND_TIMEOUT_MS = 15000;

const STEP_LABELS = {
  mic: 'setup.progress.mic',
  account: 'settings.nav.account',
  lang: 'setup.progress.language',
  practice: 'setup.progress.practice',
  ready: 'setup.progress.ready',
};
const STEADY = {
  mic: ['checking', 'speak', 'good'],
  micfind: ['listen', 'none', 'found', 'same'],
  account: ['choose', 'code'],
  practice: ['click', 'press', 'talk', 'typing', 'done', 'silent', 'unsent', 'nomic'],
};

const $ = (id) => document.getElementById(id);
const section = (step) => document.querySelector(`.step[data-step="${step}"]`);
const reducedMotion = () => globalThis.matchMedia?.('(prefers-reduced-motion: reduce)').matches === true;
const fill = (element, key, args) => { element.textContent = t(key, args); };
// A wave event's frame: the payload itself or its `wave`.
const waveOf = (payload) => (Array.isArray(payload) ? payload : payload && payload.wave);

// The page's state.
let info = null;
let steps = [];
let current = null;
let showToken = 0;
let finderFrom = null;
let practiced = false;
let emailRequestId = null;
let earlyQuota = null;
let asking = false;
let micRefused = false;

const isWindows = () => info?.system === 'Windows';
const languageUnset = (answer) => !answer || !answer.language || answer.language === UNKNOWN_LANG;

// ---- keys -----------------------------------------------------------------

const MODIFIER_KEYS = { ctrl: 'keys.ctrl', control: 'keys.ctrl', alt: 'keys.alt', shift: 'keys.shift' };

// The start/stop shortcut as keycaps, e.g. "Ctrl+Space" → [Ctrl] + [Space].
export function shortcutCaps(shortcut) {
  const parts = String(shortcut || 'Ctrl+Space').split('+');
  const last = parts.pop();
  const names = parts.map((part) => {
    const low = part.trim().toLowerCase();
    if (MODIFIER_KEYS[low]) return t(MODIFIER_KEYS[low]);
    if (low === 'super' || low === 'meta') return 'Super';
    return part.trim();
  });
  const code = (last || '').trim();
  const valid = /^[A-Za-z][A-Za-z0-9]*$/.test(code) && !MODIFIER_CODES.includes(code)
    && !Object.hasOwn(MODIFIER_KEYS, code.toLowerCase()) && !['super', 'meta'].includes(code.toLowerCase());
  names.push(formatKeyCode(valid ? code : 'Space'));
  return names;
}

function keysElement(shortcut) {
  const span = document.createElement('span');
  span.className = 'keys';
  shortcutCaps(shortcut).forEach((name, index) => {
    if (index) {
      const plus = document.createElement('span');
      plus.className = 'plus';
      plus.textContent = '+';
      span.append(plus);
    }
    const kbd = document.createElement('kbd');
    kbd.textContent = name;
    span.append(kbd);
  });
  return span;
}

// Every text with {keys} holds the keycaps in place of the placeholder.
function drawKeys() {
  const shortcut = info?.shortcut || 'Ctrl+Space';
  const withKeys = [
    ['practice-press-title', 'setup.practice.press.title'],
    ['practice-talk-line', 'setup.practice.talk.text'],
    ['practice-silent-line', 'setup.practice.silent.text'],
    ['practice-unsent-line', 'desktop.setup.practice.unsent'],
    ['ready-sub', 'desktop.setup.ready.sub'],
  ];
  for (const [id, key] of withKeys) {
    const keys = keysElement(shortcut);
    globalThis.orlI18n.fill($(id), key, { keys });
    keepWhole(keys);
  }
}

// ---- progress line, footer ------------------------------------------------

function buildProgress() {
  const list = $('progress');
  list.replaceChildren(...steps.map((step) => {
    const li = document.createElement('li');
    li.dataset.step = step;
    const label = document.createElement('span');
    label.textContent = t(STEP_LABELS[step]);
    li.append(label);
    return li;
  }));
}

function markProgress(marked) {
  const at = steps.indexOf(marked);
  for (const li of $('progress').children) {
    const index = steps.indexOf(li.dataset.step);
    li.classList.toggle('current', index === at);
    li.classList.toggle('done', index < at);
  }
}

function drawFooter(step) {
  const marked = step === 'micfind' ? finderFrom : step;
  const back = $('back');
  const backShown = (step === 'micfind' && finderFrom === 'practice') || steps.indexOf(marked) > 0;
  back.style.visibility = backShown ? 'visible' : 'hidden';
  back.disabled = !backShown;
  const skipKey = step === 'account' ? 'desktop.setup.skipForNow'
    : step === 'ready' ? 'desktop.setup.toSettings' : 'desktop.setup.skip';
  fill($('skip'), skipKey);
}

// ---- states and heights ---------------------------------------------------

// Through the attribute, since the pictures drawn in SVG have no `hidden` property.
const isOff = (part) => part.hasAttribute('hidden');

function switchParts(el, state) {
  for (const part of el.querySelectorAll('[data-on]')) {
    part.toggleAttribute('hidden', !part.dataset.on.split(/\s+/).includes(state));
  }
  // A slot none of whose parts is on takes no room either.
  for (const slot of el.querySelectorAll('.slot')) {
    slot.hidden = ![...slot.querySelectorAll('[data-on]')].some((part) => !isOff(part));
  }
}

// The slots' heights in the section's present state; a line that changes its
// words within the state (data-texts) is measured with each of them.
function slotHeights(el, slots) {
  const heights = slots.map((slot) => slot.offsetHeight);
  for (const part of el.querySelectorAll('[data-texts]')) {
    if (isOff(part)) continue;
    const kept = [...part.childNodes];
    const slot = slots.indexOf(part.closest('.slot'));
    for (const key of part.dataset.texts.split(/\s+/)) {
      part.textContent = t(key);
      if (slot >= 0) heights[slot] = Math.max(heights[slot], slots[slot].offsetHeight);
    }
    part.replaceChildren(...kept);
  }
  return heights;
}

// While the state is one of the step's steady states, nothing on the screen
// moves when it changes: the section keeps the height of its tallest steady
// state and starts its parts at its top, and each slot (the heading, the
// line, the picture) keeps the height of its tallest part in those states,
// so a heading or a line that takes one more line in one state moves nothing
// under it. A state that is not steady is centred on its own.
function reserveHeight(step) {
  const el = section(step);
  const steady = STEADY[step];
  if (!el || el.hidden) return;
  const state = el.dataset.state;
  const slots = [...el.querySelectorAll('.slot')];
  el.style.minHeight = '';
  for (const slot of slots) slot.style.minHeight = '';
  const isSteady = Boolean(steady && steady.includes(state));
  el.classList.toggle('is-steady', isSteady);
  if (!isSteady) return;
  const tallestSlots = slots.map(() => 0);
  for (const s of steady) {
    switchParts(el, s);
    slotHeights(el, slots).forEach((h, i) => { tallestSlots[i] = Math.max(tallestSlots[i], h); });
  }
  slots.forEach((slot, i) => { slot.style.minHeight = `${tallestSlots[i]}px`; });
  let tallest = 0;
  for (const s of steady) {
    switchParts(el, s);
    tallest = Math.max(tallest, el.offsetHeight);
  }
  switchParts(el, state);
  el.style.minHeight = `${tallest}px`;
}

function fadeIn(part) {
  if (reducedMotion() || typeof part.animate !== 'function') return;
  part.animate([{ opacity: 0, transform: 'translateY(6px)' }, { opacity: 1, transform: 'none' }],
    { duration: 240, easing: 'cubic-bezier(.2, .7, .3, 1)' });
}

export function setState(step, state) {
  const el = section(step);
  if (!el) return;
  const wasShown = !el.hidden && Boolean(el.dataset.state);
  const before = new Set([...el.querySelectorAll('[data-on]')].filter((p) => !isOff(p)));
  el.dataset.state = state;
  switchParts(el, state);
  reserveHeight(step);
  if (!wasShown) return;
  for (const part of el.querySelectorAll('[data-on]')) {
    if (isOff(part) || before.has(part)) continue;
    if (part.parentElement.closest('[hidden]')) continue;
    fadeIn(part);
  }
}

const stateOf = (step) => section(step)?.dataset.state || '';
const isAt = (step, state) => current === step && (state === undefined || stateOf(step) === state);

// ---- showing a step -------------------------------------------------------

function leave(step) {
  if (step === 'mic') invoke('mic_check_stop').catch(() => {});
  if (step === 'micfind') stopFinder();
}

async function show(step) {
  const token = ++showToken;
  const previous = current;
  if (previous) leave(previous);
  current = step;
  const visible = document.querySelector('.step:not([hidden])');
  if (visible && !reducedMotion() && typeof visible.animate === 'function') {
    try {
      await visible.animate([{ opacity: 1, transform: 'none' }, { opacity: 0, transform: 'translateY(-8px)' }],
        { duration: 200, easing: 'ease-in', fill: 'forwards' }).finished;
    } catch {
      // a cancelled fade still leads to the step
    }
    if (token !== showToken) return;
  }
  markProgress(step === 'micfind' ? finderFrom : step);
  for (const el of document.querySelectorAll('.step')) {
    el.getAnimations?.().forEach((a) => a.cancel());
    el.hidden = el.dataset.step !== step;
  }
  drawFooter(step);
  reserveHeight(step);
  enter(step);
}

function enter(step) {
  if (step === 'mic') enterMic();
  else if (step === 'micfind') enterFinder(false);
  else if (step === 'account') enterAccount();
  else if (step === 'lang') enterLang();
  else if (step === 'practice') enterPractice();
  else if (step === 'ready') enterReady();
}

async function next() {
  const from = current === 'micfind' ? finderFrom : current;
  let index = steps.indexOf(from) + 1;
  const asked = showToken;
  if (steps[index] === 'lang') {
    // The language may have come with the sign-in.
    try {
      const answer = await invoke('setup_info');
      if (answer && typeof answer === 'object') info = answer;
    } catch {
      // the language stays asked for
    }
    if (asked !== showToken) return;
    if (!languageUnset(info)) index += 1;
  }
  if (index < steps.length) show(steps[index]);
}

function back() {
  if (current === 'micfind') {
    show(finderFrom);
    return;
  }
  const index = steps.indexOf(current);
  if (index > 0) show(steps[index - 1]);
}

function skip() {
  if (current === 'ready') finish('settings');
  else next();
}

function finish(then) {
  invoke('setup_finish', { then }).catch(() => {});
}

// ---- microphone step ------------------------------------------------------

const micTrace = createTrace({ smooth: true });

function startCheck() {
  micRefused = false;
  $('mic-trace').setAttribute('d', micTrace.reset());
  fill($('mic-speak-line'), 'setup.mic.speak.text');
  setState('mic', 'checking');
  invoke('mic_check_start').catch(() => {});
}

function micProblem(titleText, lineText) {
  $('mic-problem-title').textContent = titleText;
  $('mic-problem-line').textContent = lineText;
  // The button opens a Windows settings page; other systems have no such link.
  $('mic-open-settings').hidden = !isWindows();
  setState('mic', 'problem');
}

async function askSystem(boxExpected) {
  if (asking) return;
  asking = true;
  if (boxExpected) setState('mic', 'allow');
  let allowed = false;
  try {
    allowed = (await invoke('system_mic_request')) === true;
  } catch {
    allowed = false;
  } finally {
    asking = false;
  }
  if (current !== 'mic') return;
  if (allowed) {
    startCheck();
    return;
  }
  invoke('mic_check_stop').catch(() => {});
  micRefused = true;
  micProblem(t('desktop.setup.mic.allowTitle'), t('desktop.mic.unavailable.windowsStore'));
}

async function enterMic() {
  if (info?.packaged) {
    let status = 3;
    try {
      const answer = await invoke('system_mic_status');
      if (typeof answer === 'number') status = answer;
    } catch {
      status = 3;
    }
    if (current !== 'mic') return;
    if (status !== 3) {
      askSystem(status === 0);
      return;
    }
  }
  startCheck();
}

function checkAgain() {
  if (micRefused) askSystem(false);
  else startCheck();
}

function onMicCheck(payload) {
  if (current !== 'mic') return;
  const phase = payload && payload.phase;
  if (phase === 'speak' && stateOf('mic') === 'checking') setState('mic', 'speak');
  else if (phase === 'louder') fill($('mic-speak-line'), 'setup.mic.speak.louder');
}

function onMicWave(payload) {
  if (current !== 'mic' || ['good', 'problem'].includes(stateOf('mic'))) return;
  $('mic-trace').setAttribute('d', micTrace.draw(waveOf(payload)));
}

function onMicResult(payload) {
  if (current !== 'mic' || stateOf('mic') === 'allow') return;
  const result = payload && typeof payload === 'object' ? payload : {};
  if (result.kind === 'good') {
    const line = $('mic-good-line');
    if (result.mic) fill(line, 'desktop.setup.mic.goodNamed', { mic: result.mic });
    else fill(line, 'setup.mic.good.text');
    setState('mic', 'good');
    const token = showToken;
    setTimeout(() => {
      if (token === showToken && isAt('mic', 'good')) next();
    }, ADVANCE_MS);
  } else if (result.kind === 'silent' || result.kind === 'nospeech') {
    openFinder('mic');
  } else {
    micProblem(result.title || t('setup.mic.problem.title'), result.text || '');
  }
}

// ---- microphone finder ----------------------------------------------------

const findTrace = createTrace({ smooth: true });
let search = null;
let searchId = 0;
let picker = null;
let pickerShownOnce = false;
let finderMic = null;

function openFinder(from) {
  finderFrom = from;
  fill($('find-same-line'), from === 'mic' ? 'setup.mic.good.text' : 'mic.find.same.text');
  finderMic = null;
  show('micfind');
}

function stopFinder() {
  searchId += 1;
  if (search) search.stop();
  search = null;
}

function ensurePicker() {
  if (picker) return;
  picker = createMicPicker({
    container: $('find-menu'),
    label: true,
    source: desktopMicSource,
    onPick: (mic) => {
      if (current !== 'micfind') return;
      finderMic = mic && !mic.isDefault ? mic.id : null;
      enterFinder(false);
    },
  });
}

function refreshPicker(inUse) {
  const firstTime = !pickerShownOnce;
  pickerShownOnce = true;
  picker.refresh(inUse).then(() => {
    if (firstTime && current === 'micfind') reserveHeight('micfind');
  }).catch(() => {});
}

function enterFinder(quietly) {
  stopFinder();
  if (!quietly) setState('micfind', 'listen');
  ensurePicker();
  refreshPicker(finderMic);
  const mine = searchId;
  const live = () => mine === searchId && current === 'micfind';
  const started = Date.now();
  $('find-trace').setAttribute('d', findTrace.reset());
  search = findMic({
    currentId: finderMic,
    timeoutMs: FIND_TIMEOUT_MS,
    onMics: (mics, inUse) => {
      if (live()) refreshPicker(inUse);
    },
    onWave: (first, payload) => {
      if (!live()) return;
      $('find-trace').setAttribute('d', findTrace.draw(waveOf(payload)));
    },
    onDone: (result) => {
      if (!live()) return;
      search = null;
      foundResult(result || {}, started);
    },
  });
}

// The next quiet round starts at least a round's gap after this one started:
// a finder that cannot start answers at once, and without the gap the page
// would spin against the back end.
function listenAgain(started) {
  const mine = searchId;
  const wait = Math.max(0, started + ROUND_GAP_MS - Date.now());
  setTimeout(() => {
    if (mine === searchId && current === 'micfind') enterFinder(true);
  }, wait);
}

function foundResult(result, started) {
  if (result.status === 'found' || result.status === 'same') {
    if (result.status === 'found') {
      const keep = foundChoice(result.id, picker && picker.mics, result.label);
      desktopMicSource.setChoice(keep);
      if (picker) picker.show(keep ? keep.id : null);
    }
    setState('micfind', result.status);
    const token = showToken;
    const state = result.status;
    setTimeout(() => {
      if (token !== showToken || !isAt('micfind', state)) return;
      if (finderFrom === 'practice') show('practice');
      else next();
    }, ADVANCE_MS);
    return;
  }
  // Nothing heard: keep listening until something is.
  setState('micfind', 'none');
  listenAgain(started);
}

// ---- account step ---------------------------------------------------------

function drawHook() {
  const q = earlyQuota;
  const freeMonth = q && q.free_month_enabled === true && q.free_month_used !== true;
  fill($('acct-hook'), freeMonth ? 'desktop.setup.acct.hookFreeMonth' : 'desktop.setup.acct.hookMore');
}

function accountError(message) {
  const line = $('acct-error');
  line.textContent = message;
  line.classList.toggle('warn', Boolean(message));
}

function enterAccount() {
  drawHook();
  accountError('');
  if (info?.signed_in) {
    signedIn({ email: info.email, name: info.name, picture: info.picture });
    return;
  }
  const state = stateOf('account');
  if (state !== 'code' && state !== 'google') setState('account', 'choose');
}

function signedIn(user) {
  const u = user && typeof user === 'object' ? user : {};
  const email = typeof u.email === 'string' ? u.email : '';
  const name = typeof u.name === 'string' ? u.name.trim() : '';
  $('acct-name').textContent = name && name !== email ? name : '';
  $('acct-mail').textContent = email;
  const img = $('acct-picture');
  const check = $('acct-check');
  img.hidden = true;
  check.hidden = false;
  const wanted = pictureAddress(u.picture_url || u.picture);
  const tries = [wanted, email ? identiconUrl(email) : null].filter(Boolean);
  const attempt = () => {
    const src = tries.shift();
    if (!src) {
      img.hidden = true;
      check.hidden = false;
      return;
    }
    img.onload = () => {
      img.hidden = false;
      check.hidden = true;
    };
    img.onerror = attempt;
    img.src = src;
  };
  attempt();
  setState('account', 'done');
}

// The kept setup answer follows a sign-in, so that the step entered again
// (Back, then forward) shows the account instead of the sign-in form.
function signInDone(user) {
  const u = user && typeof user === 'object' ? user : {};
  info = { ...info, signed_in: true, email: u.email ?? null, name: u.name ?? null, picture: u.picture_url || u.picture || null };
  signedIn(u);
}

async function googleSignIn() {
  accountError('');
  setState('account', 'google');
  try {
    const user = await invoke('google_sign_in');
    if (current !== 'account' || stateOf('account') !== 'google') return;
    signInDone(user);
  } catch (error) {
    if (current !== 'account' || stateOf('account') !== 'google') return;
    setState('account', 'choose');
    const message = errorText(error);
    if (message !== 'cancelled') accountError(message);
  }
}

// An address in running text, kept whole on its line (see .mail).
function addressElement(email) {
  const span = document.createElement('span');
  span.className = 'mail';
  span.textContent = email;
  return span;
}

async function sendCode(event) {
  event.preventDefault();
  const button = $('acct-send');
  const email = $('acct-email').value.trim();
  accountError('');
  button.disabled = true;
  try {
    const requestId = await invoke('email_code_start', { email });
    if (current !== 'account' || stateOf('account') !== 'choose') return;
    emailRequestId = requestId;
    globalThis.orlI18n.fill($('acct-sent'), 'desktop.setup.acct.codeSentTo', { email: addressElement(email) });
    const code = $('acct-code');
    code.value = '';
    setState('account', 'code');
    code.focus();
  } catch (error) {
    if (current === 'account') accountError(errorText(error));
  } finally {
    button.disabled = false;
  }
}

// The code field holds the code's six digits and nothing else. A code pasted
// or dropped as the e-mail shows it ("123 456") keeps all six: its other
// characters are dropped before the field's length counts, where the browser
// would cut the pasted text at the sixth character and lose the last digit.
const CODE_DIGITS = 6;
const onlyDigits = (text) => String(text || '').replace(/\D+/g, '');

function onCodeBeforeInput(event) {
  if (!String(event.inputType).startsWith('insert') || event.isComposing) return;
  const given = event.dataTransfer ? event.dataTransfer.getData('text/plain') : event.data;
  // Digits alone are the browser's to insert, up to the field's length.
  if (typeof given !== 'string' || /^\d*$/.test(given)) return;
  event.preventDefault();
  const field = event.target;
  const start = field.selectionStart ?? field.value.length;
  const end = field.selectionEnd ?? start;
  const before = field.value.slice(0, start);
  const after = field.value.slice(end);
  const digits = onlyDigits(given).slice(0, Math.max(0, CODE_DIGITS - before.length - after.length));
  field.value = before + digits + after;
  field.setSelectionRange(before.length + digits.length, before.length + digits.length);
}

// Typed letters and blanks, and whatever else got past the paste (an
// automatic fill), leave only the digits, the caret where it was among them.
function onCodeInput(event) {
  const field = event.target;
  const kept = onlyDigits(field.value).slice(0, CODE_DIGITS);
  if (kept === field.value) return;
  const caret = onlyDigits(field.value.slice(0, field.selectionStart ?? field.value.length)).length;
  field.value = kept;
  field.setSelectionRange(Math.min(caret, kept.length), Math.min(caret, kept.length));
}

async function verifyCode(event) {
  event.preventDefault();
  const button = $('acct-verify');
  accountError('');
  button.disabled = true;
  try {
    const user = await invoke('email_code_verify', {
      requestId: emailRequestId, code: $('acct-code').value.replace(/\s+/g, ''),
    });
    if (current !== 'account' || stateOf('account') !== 'code') return;
    signInDone(user);
  } catch (error) {
    if (current === 'account' && stateOf('account') === 'code') accountError(errorText(error));
  } finally {
    button.disabled = false;
  }
}

// ---- language step --------------------------------------------------------

let langBuilt = false;

function buildLanguages() {
  const select = $('lang-select');
  const suggested = pickStyleLanguage(Array.from(navigator.languages || [navigator.language]));
  const entries = [[UNKNOWN_LANG, t('lang.unknown')]];
  const named = (code) => STYLE_LANGUAGES.find((l) => l.code === code);
  if (suggested && named(suggested)) entries.push([suggested, named(suggested).name]);
  for (const l of STYLE_LANGUAGES) if (l.code !== suggested) entries.push([l.code, l.name]);
  select.replaceChildren(...entries.map(([code, label]) => {
    const option = document.createElement('option');
    option.value = code;
    option.textContent = label;
    return option;
  }));
  enhanceLangSelect(select, {});
  select.addEventListener('change', chooseLanguage);
  langBuilt = true;
}

function drawLangCues() {
  const chosen = $('lang-select').value !== UNKNOWN_LANG;
  // The arrows keep their room when they hide, so that the list and Continue never slide.
  $('lang-cue').classList.toggle('is-off', chosen);
  $('lang-next-cue').classList.toggle('is-off', !chosen);
}

function showLanguage(code) {
  const select = $('lang-select');
  select.value = code && [...select.options].some((o) => o.value === code) ? code : UNKNOWN_LANG;
  select.dispatchEvent(new Event('orl-refresh'));
  drawLangCues();
}

function enterLang() {
  if (!langBuilt) buildLanguages();
  showLanguage(info?.language || UNKNOWN_LANG);
  setState('lang', 'one');
}

async function chooseLanguage() {
  const select = $('lang-select');
  const wanted = select.value;
  const before = info?.language || UNKNOWN_LANG;
  drawLangCues();
  try {
    const answer = await invoke('settings_set', { patch: { language: wanted } });
    const kept = answer && typeof answer.language === 'string' ? answer.language : wanted;
    if (info) info.language = kept;
    if (current === 'lang') showLanguage(kept);
  } catch {
    if (current === 'lang') showLanguage(before);
  }
}

// ---- practice step --------------------------------------------------------

let boxWanted = false;

function showPracticeContinue(animate) {
  const button = $('practice-continue');
  if (!button.hidden) return;
  button.hidden = false;
  if (animate) fadeIn(button);
}

function enterPractice() {
  const box = $('practice-box');
  if (practiced) setState('practice', 'done');
  else if (document.activeElement === box) setState('practice', 'press');
  else setState('practice', 'click');
  $('practice-continue').hidden = !practiced;
  drawNomic();
}

function drawNomic() {
  // Other systems keep the microphone switch in their own sound settings.
  fill($('practice-nomic-line'), isWindows() ? 'desktop.setup.practice.nomicSub' : 'desktop.mic.unavailable.linux');
  $('practice-open-settings').hidden = !isWindows();
}

function onBoxFocus() {
  boxWanted = true;
  if (isAt('practice', 'click')) setState('practice', 'press');
}

function onBoxBlur() {
  setTimeout(() => {
    const box = $('practice-box');
    if (document.activeElement === box || !document.hasFocus()) return;
    boxWanted = false;
    if (isAt('practice', 'press')) setState('practice', 'click');
  }, BLUR_SETTLE_MS);
}

function onWindowFocus() {
  if (current === 'mic' && stateOf('mic') === 'problem') checkAgain();
  const box = $('practice-box');
  if (current === 'practice' && boxWanted && document.activeElement !== box) {
    box.focus({ preventScroll: true });
    box.setSelectionRange(box.value.length, box.value.length);
  }
}

// Set when the back end kept this dictation for a retry: the empty box then
// means the words could not be sent, not that nobody spoke.
let unsent = false;

function onLook(payload) {
  if (current !== 'practice') return;
  const look = typeof payload === 'string' ? payload : payload && payload.look;
  const state = stateOf('practice');
  const hasText = $('practice-box').value.trim() !== '';
  if (look === 'recording') {
    unsent = false;
    setState('practice', 'talk');
  } else if (look === 'sending') setState('practice', 'typing');
  else if (look === 'idle' && (state === 'talk' || state === 'typing')) {
    if (practiced && hasText) setState('practice', 'done');
    else if (!hasText) setState('practice', unsent ? 'unsent' : 'silent');
  }
}

function onUnsent() {
  if (current !== 'practice') return;
  unsent = true;
  if (isAt('practice', 'silent') && $('practice-box').value.trim() === '') setState('practice', 'unsent');
}

function onBoxInput() {
  if (current !== 'practice') return;
  const hasText = $('practice-box').value.trim() !== '';
  if (!hasText) return;
  if (!practiced) {
    practiced = true;
    setState('practice', 'done');
    showPracticeContinue(true);
    return;
  }
  if (stateOf('practice') === 'typing') setState('practice', 'done');
}

function onMicError() {
  if (current !== 'practice') return;
  drawNomic();
  setState('practice', 'nomic');
}

function practiceRetry() {
  setState('practice', 'click');
  $('practice-box').focus();
}

// ---- ready step -----------------------------------------------------------

function drawReady() {
  const shot = $('ready-shot');
  const caption = $('ready-caption');
  const keep = $('ready-keep');
  if (isWindows()) {
    const shown = info.tray_shown === true;
    const img = $('ready-picture');
    const text = t(shown ? 'desktop.setup.ready.tray' : 'desktop.setup.ready.trayArrow');
    img.src = shown ? 'images/tray-windows-shown.png' : 'images/tray-windows.png';
    img.alt = text;
    $('ready-ring').className = `ring ${shown ? 'on-icon' : 'on-arrow'}`;
    shot.hidden = false;
    caption.textContent = text;
    keep.hidden = shown;
    $('ready-hint').hidden = true;
    return;
  }
  // This desktop: the icon shows only where a panel hosts tray icons, and
  // GNOME's hosts put it in the top bar.
  shot.hidden = true;
  keep.hidden = true;
  const host = info?.tray_host !== false;
  const gnome = info?.desktop === 'gnome';
  let key = 'desktop.setup.ready.tray';
  if (!host) key = 'desktop.setup.ready.noTray';
  else if (gnome) key = 'desktop.setup.ready.topBar';
  fill(caption, key);
  // GNOME shows tray icons only with an extension.
  $('ready-hint').hidden = host || !gnome;
}

function enterReady() {
  setState('ready', 'one');
  drawReady();
  onSettingsChanged();
}

// The kept answer follows every change: the ready step's icon is pinned a
// moment after the start, and the shortcut may change in the settings.
async function onSettingsChanged() {
  if (!info) return;
  const shortcut = info.shortcut;
  try {
    const answer = await invoke('setup_info');
    if (answer && typeof answer === 'object') info = answer;
  } catch {
    return;
  }
  if (info.shortcut !== shortcut) drawKeys();
  if (current === 'ready') drawReady();
}

// ---- start ----------------------------------------------------------------

function wire() {
  $('back').addEventListener('click', back);
  $('skip').addEventListener('click', skip);
  $('mic-check-again').addEventListener('click', checkAgain);
  for (const id of ['mic-open-settings', 'practice-open-settings']) {
    $(id).addEventListener('click', () => invoke('open_system_settings', { which: 'windows-microphone' }).catch(() => {}));
  }
  $('acct-google').addEventListener('click', googleSignIn);
  $('acct-cancel').addEventListener('click', () => invoke('google_cancel').catch(() => {}));
  $('acct-email-form').addEventListener('submit', sendCode);
  $('acct-code-form').addEventListener('submit', verifyCode);
  $('acct-code').addEventListener('beforeinput', onCodeBeforeInput);
  $('acct-code').addEventListener('input', onCodeInput);
  $('acct-continue').addEventListener('click', () => { if (current === 'account') next(); });
  $('lang-continue').addEventListener('click', () => { if (current === 'lang') next(); });
  const box = $('practice-box');
  box.addEventListener('focus', onBoxFocus);
  box.addEventListener('blur', onBoxBlur);
  box.addEventListener('input', onBoxInput);
  $('practice-retry').addEventListener('click', practiceRetry);
  $('practice-continue').addEventListener('click', () => { if (current === 'practice') next(); });
  $('ready-finish').addEventListener('click', () => finish('close'));
  $('ready-keep').addEventListener('click', () => invoke('open_system_settings', { which: 'windows-taskbar' }).catch(() => {}));
  window.addEventListener('focus', onWindowFocus);
  for (const glyph of document.querySelectorAll('.glyph.ok')) {
    const icon = iconElement('checkCircle', 'icon');
    if (icon) glyph.append(icon);
  }
  for (const img of document.querySelectorAll('.shot img')) {
    img.addEventListener('load', () => { if (current) reserveHeight(current); });
  }
  // The heights kept for the steady states were measured in whatever font
  // had arrived; the carried font's faces load as the texts ask for them.
  document.fonts?.addEventListener?.('loadingdone', () => { if (current) reserveHeight(current); });
  // They also hold only for the window size they were measured at: in a
  // short window the spacing, the box and the pictures shrink with its height
  // (setup-app.css), so a height kept from a taller window no longer fits.
  window.addEventListener('resize', () => { if (current) reserveHeight(current); });
  hideBrokenPictures();

  listen('mic-check', (e) => onMicCheck(e && e.payload));
  listen('mic-wave', (e) => onMicWave(e && e.payload));
  listen('mic-result', (e) => onMicResult(e && e.payload));
  listen('look', (e) => onLook(e && e.payload));
  listen('mic-error', () => onMicError());
  listen('dictation-unsent', onUnsent);
  listen('dictation-silent', () => { if (current === 'practice') openFinder('practice'); });
  listen('settings-changed', () => onSettingsChanged());
  // A layer taken away mid-step leaves no check or search running.
  window.addEventListener('pagehide', () => {
    if (current) leave(current);
  });
}

async function start() {
  globalThis.orlI18n?.apply(document);
  invoke('account_load').then((answer) => {
    earlyQuota = answer && typeof answer === 'object' ? answer.quota || null : null;
    if (current === 'account') drawHook();
  }).catch(() => {});
  invoke('window_mode', { mode: 'setup' }).catch(() => {});
  wire();
  try {
    info = await invoke('setup_info');
  } catch {
    return; // the frame's fallback shows the empty layer
  }
  if (!info || typeof info !== 'object') return;
  steps = ['mic', 'account'];
  if (languageUnset(info)) steps.push('lang');
  steps.push('practice', 'ready');
  buildProgress();
  drawKeys();
  await show(steps[0]);
  if (typeof globalThis.orlReveal === 'function') globalThis.orlReveal();
}

start();
