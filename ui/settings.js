// The settings page: a side menu and one section at a time, chosen by the
// location's fragment or by the back end's `navigate` event. Loaded once per
// settings window; switching sections never loads the page again.

import { invoke, listen, loadSettings } from './settings-store.js';
import { askMicTest, loadMic, stopMicTest } from './settings-mic.js';
import './settings-sections.js';

const i18n = globalThis.orlI18n;
const root = document.documentElement;

export const PAGES = ['account', 'how-to', 'language', 'microphone', 'shortcuts', 'general', 'startup', 'feedback'];

// The menu column's width and how far it may grow so that no menu word is
// cut; the title shrinks only after the column has reached its limit.
const MENU_WIDTH_PX = 200;
const MENU_MAX_WIDTH_PX = 236;
const TITLE_MIN_PX = 18;

const content = document.getElementById('content');
const side = document.getElementById('side');
const menuButton = document.getElementById('menu-button');

// --- Sections ----------------------------------------------------------------

const foldMenu = () => {
  side.classList.remove('menu-open');
  menuButton.setAttribute('aria-expanded', 'false');
};

menuButton.addEventListener('click', () => {
  const open = !side.classList.contains('menu-open');
  side.classList.toggle('menu-open', open);
  menuButton.setAttribute('aria-expanded', open ? 'true' : 'false');
});

// Names that older versions used, and the Microphone page with a test.
const pageFor = (name) => {
  const given = String(name ?? '');
  if (given === 'sounds' || given === 'typing') return 'general';
  if (given === 'microphone-check') return 'microphone';
  return PAGES.includes(given) ? given : 'account';
};

export const showPage = (name) => {
  if (String(name ?? '') === 'microphone-check') askMicTest();
  const page = pageFor(name);
  // The test never listens while its section is not in view.
  if (page !== 'microphone') stopMicTest();
  for (const section of content.querySelectorAll('.section[data-page]')) section.hidden = section.dataset.page !== page;
  for (const link of side.querySelectorAll('a[data-page]')) {
    const current = link.dataset.page === page;
    link.classList.toggle('is-active', current);
    if (current) link.setAttribute('aria-current', 'page');
    else link.removeAttribute('aria-current');
  }
  foldMenu();
  if (page === 'microphone') loadMic().catch(() => {});
  content.scrollTop = 0;
  root.dataset.page = page;
  return page;
};

const fragment = () => {
  try {
    return decodeURIComponent(location.hash.slice(1));
  } catch {
    return location.hash.slice(1);
  }
};

window.addEventListener('hashchange', () => showPage(fragment()));

const navigate = (name) => {
  const wanted = String(name ?? '');
  if (fragment() === wanted) showPage(wanted);
  else location.hash = wanted;
};

// --- The menu's look -----------------------------------------------------------

const updateMenuFade = () => {
  side.classList.toggle('has-more', side.scrollHeight - side.scrollTop - side.clientHeight > 2);
};
side.addEventListener('scroll', updateMenuFade, { passive: true });
window.addEventListener('resize', updateMenuFade);
if (typeof ResizeObserver === 'function') new ResizeObserver(updateMenuFade).observe(side);

const shellElement = document.getElementById('shell');
const kind = document.getElementById('kind');

const overflowOf = (element) => element.scrollWidth - element.clientWidth;

// Widens the menu column until its longest word fits, within the limit,
// then shrinks the title while it still does not fit.
export const fitMenu = () => {
  shellElement.style.removeProperty('--side-width');
  kind.style.removeProperty('font-size');
  let over = 0;
  for (const word of side.querySelectorAll('.menu-word')) {
    if (!word.getClientRects().length) continue;
    over = Math.max(over, overflowOf(word));
  }
  if (over > 1) {
    const width = Math.min(MENU_MAX_WIDTH_PX, MENU_WIDTH_PX + over + 2);
    shellElement.style.setProperty('--side-width', `${width}px`);
  }
  let size = parseFloat(getComputedStyle(kind).fontSize);
  while (overflowOf(kind) > 1 && size > TITLE_MIN_PX) {
    size -= 1;
    kind.style.fontSize = `${size}px`;
  }
  updateMenuFade();
};

// --- Links ------------------------------------------------------------------------

document.getElementById('help-link').addEventListener('click', (event) => {
  event.preventDefault();
  invoke('open_help').catch(() => {});
});

// --- Start -------------------------------------------------------------------------

const start = async () => {
  if (i18n) i18n.apply();
  fitMenu();
  if (document.fonts && document.fonts.ready) document.fonts.ready.then(fitMenu, () => {});

  // The first-run setup asks for "#setup"; the page shows Account meanwhile.
  if (fragment() === 'setup' || fragment() === 'setup-allow') history.replaceState(null, '', '#account');

  listen('navigate', (event) => navigate(event && event.payload));
  listen('settings-changed', () => loadSettings().catch(() => {}));

  invoke('window_mode', { mode: 'settings' }).catch(() => {});

  let info;
  try {
    info = await invoke('app_info');
  } catch {
    return; // the frame shows the page on its own a little later
  }
  const version = document.getElementById('version');
  version.textContent = i18n ? i18n.t('desktop.version', { version: String(info && info.version) }) : String(info && info.version);
  fitMenu();

  await loadSettings().catch(() => {});
  showPage(fragment() || 'account');
  updateMenuFade();
  if (typeof globalThis.orlReveal === 'function') globalThis.orlReveal();
};

start();
