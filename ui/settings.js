// The settings page: a side menu and one section at a time, chosen by the
// location's fragment or by the back end's `navigate` event. Loaded once per
// settings window; switching sections never loads the page again. The
// first-run setup runs as a layer (an inline frame) over this page, so going
// between setup and settings never shows an empty window.

import { invoke, listen, loadSettings, t, errorText } from './settings-store.js';
import { loadAccount } from './settings-account.js';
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

// The setup layer fades in only after the page under it has faded out (the
// page's own fade takes FADE_MS); at the page's start there is nothing to
// fade out yet.
const FADE_MS = 200;
const START_FADE_MS = 0;
// How long the page waits for the account before it is shown anyway: long
// enough to be shown in one piece, short enough for a slow network.
const ACCOUNT_WAIT_MS = 700;

const delay = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
// Waits for `promise`, at most `ms`; never rejects.
const within = (promise, ms) => Promise.race([Promise.resolve(promise).catch(() => {}), delay(ms)]);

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

// The account load that was started last; the start and the layer's closing
// wait for it so that Account is shown drawn.
let accountLoad = null;
const startAccountLoad = () => {
  let load;
  try {
    // The account card's texts are menu words too: they may ask for a wider menu.
    load = Promise.resolve(loadAccount()).catch(() => {}).then(() => fitMenu());
  } catch {
    load = Promise.resolve();
  }
  accountLoad = load;
  return load;
};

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
  if (page === 'account') startAccountLoad();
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
  // A title still too long at the smallest size is cut; its tooltip keeps it whole.
  if (overflowOf(kind) > 1) kind.title = kind.textContent;
  else kind.removeAttribute('title');
  updateMenuFade();
};

// --- The setup layer ----------------------------------------------------------

// The open layer's frame; null while none is open.
let layer = null;

// Covers the page with setup.html ("setup.html#allow" for the permission-only
// form). The page fades out first; the layer fades in once it has loaded.
export const openSetup = (allowOnly = false, fromStart = false) => {
  if (layer) return;
  // The layer's microphone search listens to the same finder events as the
  // page's test: a test left running would supersede the search and be
  // superseded by it.
  stopMicTest();
  const frame = document.createElement('iframe');
  frame.className = 'setup-layer fading';
  frame.title = t('desktop.setup.pageTitle');
  frame.src = allowOnly ? 'setup.html#allow' : 'setup.html';
  layer = frame;
  root.classList.add('page-hidden');
  if (fromStart) root.classList.add('setup-open');
  frame.addEventListener('load', () => {
    setTimeout(() => {
      if (layer !== frame) return;
      root.classList.add('setup-open');
      requestAnimationFrame(() => {
        if (layer === frame) frame.classList.remove('fading');
      });
      try {
        frame.contentWindow.focus();
      } catch {
        // the focus stays with the page
      }
    }, fromStart ? START_FADE_MS : FADE_MS);
  }, { once: true });
  document.body.append(frame);
};

// Takes the layer away and shows `name` (Account for anything that is not a
// page name) once the settings, and the account when it is Account, have
// loaded: the setup may have signed the person in or chosen a language.
export const closeSetup = async (name) => {
  const frame = layer;
  if (!frame) return;
  layer = null;
  root.classList.add('page-hidden');
  const given = String(name ?? '');
  const page = PAGES.includes(given) ? given : 'account';
  history.replaceState(null, '', `#${page}`);
  showPage(page);
  await loadSettings().catch(() => {});
  if (page === 'account' && accountLoad) await within(accountLoad, ACCOUNT_WAIT_MS);
  updateMenuFade();
  try {
    frame.contentWindow.__orlUnlistenAll();
  } catch {
    // a layer that never loaded has no listeners to release
  }
  frame.classList.add('fading');
  // A layer opened again meanwhile keeps the page covered.
  if (layer) {
    frame.remove();
    return;
  }
  root.classList.remove('setup-open');
  setTimeout(() => {
    frame.remove();
    if (layer) return;
    requestAnimationFrame(() => {
      if (!layer) root.classList.remove('page-hidden');
    });
    try {
      window.focus();
    } catch {
      // nothing to focus outside the program
    }
  }, FADE_MS);
};

// "setup" and "allow" open the layer (an open layer deals with them itself);
// any other name while the layer is open closes it at that page.
const navigate = (name) => {
  const wanted = String(name ?? '');
  if (wanted === 'setup' || wanted === 'allow') {
    if (!layer) openSetup(wanted === 'allow', false);
    return;
  }
  if (layer) {
    closeSetup(wanted);
    return;
  }
  if (fragment() === wanted) showPage(wanted);
  else location.hash = wanted;
};

// --- Account reloads -----------------------------------------------------------

// The quota may have changed by a dictation, or the person may have paid in
// the browser meanwhile: Account in view shows it fresh.
const reloadAccountInView = () => {
  if (!layer && root.dataset.page === 'account') startAccountLoad();
};
window.addEventListener('focus', (event) => {
  if (event.target === window) reloadAccountInView();
});

// --- More info ------------------------------------------------------------------

// Information cards. Markup, for every section that has them: a button of the
// class `info-btn` whose `aria-controls` names its card's id and whose
// `aria-expanded` says whether the card is open; the card, anywhere in the
// page, has the class `info-card` and is `hidden` while closed. A click on a
// button opens its card or closes it again; opening one closes every other,
// since the fixed window has room for only one.

const setCard = (button, card, open) => {
  card.hidden = !open;
  button.setAttribute('aria-expanded', open ? 'true' : 'false');
};

const cardOf = (button) => {
  const id = button.getAttribute('aria-controls');
  const card = id ? document.getElementById(id) : null;
  return card && card.classList.contains('info-card') ? card : null;
};

document.addEventListener('click', (event) => {
  const target = event.target && event.target.nodeType === 1 ? event.target : event.target && event.target.parentElement;
  const button = target ? target.closest('.info-btn') : null;
  if (!button) return;
  const card = cardOf(button);
  if (!card) return;
  event.preventDefault();
  const open = card.hidden;
  if (open) {
    for (const other of document.querySelectorAll('.info-btn')) {
      const otherCard = cardOf(other);
      if (otherCard && otherCard !== card) setCard(other, otherCard, false);
    }
  }
  setCard(button, card, open);
});

// --- Links ------------------------------------------------------------------------

const helpStatus = document.getElementById('help-status');
document.getElementById('help-link').addEventListener('click', async (event) => {
  event.preventDefault();
  helpStatus.hidden = true;
  try {
    await invoke('open_help');
  } catch (error) {
    // A click that opens nothing says why, in the back end's words.
    helpStatus.textContent = errorText(error);
    helpStatus.hidden = false;
  }
});

// Run setup opens the layer here. Handled on the link itself, before the
// frame's own link handling, which would otherwise load setup.html as a page
// of its own.
document.getElementById('setup-link').addEventListener('click', (event) => {
  event.preventDefault();
  if (!layer) openSetup(false, false);
});

// --- Start -------------------------------------------------------------------------

const start = async () => {
  if (i18n) i18n.apply();
  fitMenu();
  if (document.fonts && document.fonts.ready) document.fonts.ready.then(fitMenu, () => {});

  // The first-run setup asks for "#setup"; the page shows Account under it.
  const first = fragment();
  if (first === 'setup' || first === 'setup-allow') {
    history.replaceState(null, '', '#account');
    openSetup(first === 'setup-allow', true);
  }

  listen('navigate', (event) => navigate(event && event.payload));
  listen('settings-changed', () => loadSettings().catch(() => {}));
  listen('quota-changed', reloadAccountInView);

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
  if (accountLoad) await within(accountLoad, ACCOUNT_WAIT_MS);
  if (typeof globalThis.orlReveal === 'function') globalThis.orlReveal();
};

start();
