// The Account section and the menu's account card. Nothing of the account is
// kept between loads: every load asks the back end afresh, and the plan, the
// quota and the prices are the service's decisions; the page only shows them.

import { invoke, t, fill, errorText, pictureAddress } from './settings-store.js';
import { identiconUrl } from './shared/identicon.js';
import { ICON_PATHS } from './shared/icons.js';

const byId = (id) => document.getElementById(id);
const box = byId('account-box');
const card = byId('account-card');
const usageBox = byId('usage-box');
const statusLine = byId('account-status');
const timeLeft = byId('time-left');
const upgrades = byId('upgrades');
const freeMonthOption = byId('free-month-option');
const freeMonthButton = byId('free-month-button');
const confirmPanel = byId('free-month-confirm');
const confirmStart = byId('free-month-start');
const unlimitedOption = byId('unlimited-option');
const unlimitedButton = byId('unlimited-button');
const emailForm = byId('email-form');
const emailInput = byId('email-input');
const emailSend = byId('email-send');
const emailError = byId('email-error');
const codeForm = byId('code-form');
const codeInput = byId('code-input');
const codeSubmit = byId('code-submit');
const codeError = byId('code-error');
const avatar = byId('avatar');

let user = null;
let quota = null;
let view = 'loading';
let running = null;
let requestId = null;
// Each e-mail sign-in round; an answer from an earlier round is dropped, so a
// late answer never brings back an address the person has left.
let round = 0;
// Whether the status line holds a failed load, which a good load clears.
let statusFromLoad = false;
// Set after a sign-in or sign-out: the next answer decides the view even from
// `sent` or `google`.
let decideView = false;

// --- Small pieces -------------------------------------------------------------

const uiLang = () => globalThis.orlI18n?.lang || 'en';

const showError = (line, error) => {
  line.textContent = errorText(error);
  line.hidden = false;
};

const hideError = (line) => {
  line.textContent = '';
  line.hidden = true;
};

// The usage box goes when nothing in it shows, rather than stand empty.
const fitUsageBox = () => {
  usageBox.hidden = timeLeft.hidden && upgrades.hidden && statusLine.hidden;
};

const setStatus = (text, isError = false, fromLoad = false) => {
  statusLine.textContent = text;
  statusLine.classList.toggle('err', Boolean(text) && isError);
  statusLine.hidden = !text;
  statusFromLoad = Boolean(text) && fromLoad;
  fitUsageBox();
};

const busy = (button, on) => {
  button.classList.toggle('is-loading', on);
  button.disabled = on;
};

const SVG_NS = 'http://www.w3.org/2000/svg';
// Two upright bars: the service is paused.
const PAUSE_PATH = 'M300-760h120v560H300v-560Zm240 0h120v560H540v-560Z';
const GLYPH_PATHS = { unlimited: ICON_PATHS.allInclusive, blocked: ICON_PATHS.close, paused: PAUSE_PATH };

const glyph = (name) => {
  const svg = document.createElementNS(SVG_NS, 'svg');
  svg.setAttribute('viewBox', '0 -960 960 960');
  svg.setAttribute('class', 'plan-badge-glyph');
  svg.setAttribute('aria-hidden', 'true');
  svg.setAttribute('focusable', 'false');
  svg.dataset.glyph = name;
  const path = document.createElementNS(SVG_NS, 'path');
  path.setAttribute('d', GLYPH_PATHS[name]);
  svg.append(path);
  return svg;
};

// --- Rules ---------------------------------------------------------------------

// Paid wins over the free month.
const planOf = (who, usage) => {
  if (who?.plan === 'unlimited' || usage?.unlimited_source === 'subscription')
    return { key: 'plan.unlimited', className: 'plan-unlimited' };
  if (who?.free_month_state === 'active' || usage?.unlimited_source === 'free_month')
    return { key: 'plan.freeMonth', className: 'plan-freemonth' };
  return { key: 'plan.free', className: 'plan-free' };
};

// A time as milliseconds or as a date text; the year only when it is not
// this one. Missing or invalid gives the empty text.
const formatDate = (value, now = new Date()) => {
  if (!((typeof value === 'number' && Number.isFinite(value)) || (typeof value === 'string' && value.trim()))) return '';
  const date = new Date(value);
  if (Number.isNaN(date.getTime())) return '';
  const options = { month: 'short', day: 'numeric' };
  if (date.getFullYear() !== now.getFullYear()) options.year = 'numeric';
  try {
    return new Intl.DateTimeFormat(uiLang(), options).format(date);
  } catch {
    return new Intl.DateTimeFormat('en', options).format(date);
  }
};

const formatPercent = (percent) => {
  const options = { style: 'percent', maximumFractionDigits: 0 };
  try {
    return new Intl.NumberFormat(uiLang(), options).format(percent / 100);
  } catch {
    return new Intl.NumberFormat('en', options).format(percent / 100);
  }
};

// What the bar and the figure show for a quota state, or null when the
// quota shows nothing.
const meterOf = (usage) => {
  if (!usage || usage.state === 'no_device') return null;
  if (usage.state === 'unlimited') return { percent: 100, glyph: 'unlimited', level: '' };
  if (usage.state === 'blocked') return { percent: 100, glyph: 'blocked', level: 'exhausted' };
  if (usage.state === 'service_disabled') return { percent: 100, glyph: 'paused', level: 'exhausted' };
  const given = Number(usage.percent_remaining);
  const percent = Number.isFinite(given) && usage.percent_remaining !== null && usage.percent_remaining !== ''
    ? Math.min(100, Math.max(0, given)) : 0;
  let level = '';
  if (percent === 0) level = 'exhausted';
  else if (percent <= 20) level = 'low';
  return { percent, glyph: null, level, figure: formatPercent(percent) };
};

// The callout never promises the free month to an account that cannot have it.
const calloutOf = (usage) => {
  if (usage?.free_month_used === true || usage?.free_month_enabled === false)
    return { title: 'popup.signin.moreFreeTitle', text: 'popup.signin.moreFreeText' };
  if (usage?.state === 'out_of_quota_anon') return { title: 'popup.signin.outTitle', text: 'popup.signin.text' };
  return { title: 'popup.signin.freeMonthTitle', text: 'popup.signin.text' };
};

// --- Drawing -----------------------------------------------------------------------

const showView = (name) => {
  view = name;
  for (const part of box.querySelectorAll('.account-view')) part.hidden = part.dataset.view !== name;
};

const renderCallout = () => {
  const callout = calloutOf(quota);
  byId('callout-title').textContent = t(callout.title);
  byId('callout-text').textContent = t(callout.text);
};

const drawFigure = (element, meter) => {
  if (meter.glyph) element.replaceChildren(glyph(meter.glyph));
  else element.textContent = meter.figure;
};

const labelled = (className, key) => {
  const label = document.createElement('span');
  label.className = className;
  label.textContent = t(key);
  return label;
};

const renderRenewal = (line) => {
  line.replaceChildren();
  const state = quota?.state;
  if (state === 'blocked') line.textContent = t('plan.blocked');
  else if (state === 'service_disabled') line.textContent = t('plan.paused');
  else if (state === 'unlimited') {
    if (quota.unlimited_source === 'free_month') {
      const ends = formatDate(user?.free_month_expires_at);
      if (ends) fill(line, 'plan.freeMonthEnds', { label: labelled('renews-freemonth', 'plan.freeMonthLabel'), date: ends });
      else line.append(labelled('renews-freemonth', 'plan.freeMonthLabel'));
      return;
    }
    const periodEnd = formatDate(user?.stripe_current_period_end);
    if (!periodEnd) line.textContent = t('plan.unlimitedPlan');
    else if (user?.stripe_cancel_at_period_end === true)
      fill(line, 'plan.canceledUntil', { label: labelled('renews-canceled', 'plan.canceledLabel'), date: periodEnd });
    else fill(line, 'plan.renewsOn', { label: labelled('renews-active', 'plan.renewsLabel'), date: periodEnd });
  } else {
    const renews = formatDate(quota?.cycle_renews_at);
    line.textContent = renews ? t('plan.freeRenews', { date: renews }) : '';
  }
};

const renderTimeLeft = () => {
  const meter = meterOf(quota);
  timeLeft.hidden = !meter;
  if (!meter) return;
  timeLeft.classList.toggle('low', meter.level === 'low');
  timeLeft.classList.toggle('exhausted', meter.level === 'exhausted');
  byId('quota-fill').style.width = `${meter.percent}%`;
  drawFigure(byId('quota-figure'), meter);
  renderRenewal(byId('quota-renews'));
};

const setPrimary = (button, primary) => button.classList.toggle('primary', primary);

const renderUpgrades = () => {
  confirmPanel.hidden = true;
  const state = quota?.state;
  const hidden = !user || !quota || state === 'no_device' || state === 'blocked' || state === 'service_disabled'
    || (state === 'unlimited' && quota.unlimited_source === 'subscription');
  upgrades.hidden = hidden;
  upgrades.classList.remove('is-urgent');
  if (hidden) return;
  if (state === 'unlimited') {
    freeMonthOption.hidden = true;
  } else {
    upgrades.classList.toggle('is-urgent', state === 'out_of_quota_signed_in' || state === 'out_of_quota_anon');
    const offered = (user.free_month_state ?? 'available') === 'available' && quota.free_month_enabled !== false;
    freeMonthOption.hidden = !offered;
  }
  setPrimary(freeMonthButton, true);
  unlimitedOption.hidden = false;
  setPrimary(unlimitedButton, freeMonthOption.hidden);
};

// The picture the avatar is showing or loading; a render with the same
// picture leaves it alone.
let pictureShown = null;

const renderPicture = (email) => {
  const fallback = email ? identiconUrl(email) : null;
  const wanted = pictureAddress(user?.picture_url) || fallback;
  if (!wanted) {
    pictureShown = null;
    avatar.hidden = true;
    avatar.removeAttribute('src');
    return;
  }
  if (wanted === pictureShown) return;
  pictureShown = wanted;
  avatar.referrerPolicy = 'no-referrer';
  avatar.hidden = true;
  avatar.onload = () => {
    if (avatar.getAttribute('src') === pictureShown) avatar.hidden = false;
  };
  avatar.onerror = () => {
    if (avatar.getAttribute('src') !== pictureShown) return;
    if (fallback && pictureShown !== fallback) {
      pictureShown = fallback;
      avatar.src = fallback;
    } else {
      avatar.hidden = true;
    }
  };
  avatar.src = wanted;
};

const renderBadge = (badge) => {
  const plan = planOf(user, quota);
  badge.className = `plan-badge ${plan.className}`;
  badge.textContent = t(plan.key);
};

const renderSignedIn = () => {
  const email = typeof user.email === 'string' ? user.email : '';
  const name = typeof user.name === 'string' ? user.name.trim() : '';
  byId('profile-email').textContent = email;
  const nameLine = byId('profile-name');
  nameLine.textContent = name && name !== email ? name : '';
  nameLine.hidden = !nameLine.textContent;
  renderBadge(byId('plan-badge'));
  byId('manage-button').hidden = user.has_stripe_customer !== true;
  byId('admin-link').hidden = user.is_admin !== true;
  renderPicture(email);
};

const renderCard = () => {
  card.hidden = view === 'loading';
  const signedIn = view === 'signedin' && Boolean(user);
  byId('card-out').hidden = signedIn;
  byId('card-in').hidden = !signedIn;
  if (!signedIn) {
    byId('card-title').textContent = t(calloutOf(quota).title);
    return;
  }
  renderBadge(byId('card-badge'));
  const meter = meterOf(quota);
  const bar = byId('card-bar');
  const figure = byId('card-figure');
  bar.hidden = !meter;
  figure.hidden = !meter;
  if (!meter) return;
  bar.classList.toggle('low', meter.level === 'low');
  bar.classList.toggle('exhausted', meter.level === 'exhausted');
  byId('card-fill').style.width = `${meter.percent}%`;
  drawFigure(figure, meter);
};

const render = () => {
  renderCallout();
  renderTimeLeft();
  renderUpgrades();
  if (user) renderSignedIn();
  renderCard();
  fitUsageBox();
};

// --- Loading -----------------------------------------------------------------------

const load = async () => {
  try {
    const answer = await invoke('account_load');
    user = answer && typeof answer.user === 'object' && answer.user ? answer.user : null;
    quota = answer && typeof answer.quota === 'object' && answer.quota ? answer.quota : null;
    if (decideView || (view !== 'sent' && view !== 'google')) showView(user ? 'signedin' : 'signedout');
    decideView = false;
    if (statusFromLoad) setStatus('');
    render();
  } catch (error) {
    setStatus(errorText(error), true, true);
    if (view === 'loading' || decideView) showView('signedout');
    decideView = false;
    try {
      render();
    } catch {
      // the error line is what counts here
    }
  }
};

// Fetches the account and draws it; resolves when drawn or failed, never
// rejects. A load asked for while one runs is that load.
export const loadAccount = () => {
  if (!running) running = load().finally(() => { running = null; });
  return running;
};

// A load that began before a change may answer from before it: wait for it,
// then load again. After a sign-in or a sign-out the answer decides the view,
// even from `sent` or `google`.
const reloadFresh = async ({ decide = false } = {}) => {
  if (running) await running;
  if (decide) decideView = true;
  await loadAccount();
};

// --- E-mail code -------------------------------------------------------------------

emailForm.addEventListener('submit', async (event) => {
  event.preventDefault();
  const email = emailInput.value.trim();
  hideError(emailError);
  const mine = ++round;
  busy(emailSend, true);
  try {
    const answer = await invoke('email_code_start', { email });
    if (mine !== round || view !== 'signedout') return;
    requestId = String(answer ?? '');
    const bold = document.createElement('b');
    bold.textContent = email;
    fill(byId('code-sent'), 'desktop.settings.codeSent', { email: bold });
    codeInput.value = '';
    hideError(codeError);
    showView('sent');
    renderCard();
    codeInput.focus();
  } catch (error) {
    if (mine === round) showError(emailError, error);
  } finally {
    busy(emailSend, false);
  }
});

codeForm.addEventListener('submit', async (event) => {
  event.preventDefault();
  hideError(codeError);
  const mine = round;
  busy(codeSubmit, true);
  try {
    await invoke('email_code_verify', { requestId, code: codeInput.value.replace(/\s+/g, '') });
    // Signed in now, even when the person has moved on meanwhile.
    round += 1;
    requestId = null;
    await reloadFresh({ decide: true });
  } catch (error) {
    if (mine === round) showError(codeError, error);
  } finally {
    busy(codeSubmit, false);
  }
});

byId('different-email').addEventListener('click', () => {
  round += 1;
  requestId = null;
  hideError(emailError);
  showView('signedout');
  renderCard();
});

// --- Google in the browser ------------------------------------------------------------

byId('google-button').addEventListener('click', async () => {
  round += 1;
  hideError(emailError);
  showView('google');
  renderCard();
  try {
    await invoke('google_sign_in');
    await reloadFresh({ decide: true });
  } catch (error) {
    showView('signedout');
    renderCard();
    if (errorText(error) !== 'cancelled') showError(emailError, error);
  }
});

// The pending sign-in then fails with "cancelled", which puts the view back.
byId('google-cancel').addEventListener('click', () => {
  invoke('google_cancel').catch((error) => {
    if (view !== 'google') return;
    showView('signedout');
    renderCard();
    showError(emailError, error);
  });
});

// --- Signed in -----------------------------------------------------------------------------

const signOutButton = byId('sign-out');
signOutButton.addEventListener('click', async () => {
  busy(signOutButton, true);
  try {
    await invoke('sign_out');
  } catch {
    // signed out here either way; the reload shows what the back end holds
  }
  busy(signOutButton, false);
  await reloadFresh({ decide: true });
});

const opener = (button, command, done) => button.addEventListener('click', async () => {
  try {
    await invoke(command);
    if (done) setStatus(t(done));
  } catch (error) {
    setStatus(errorText(error), true);
  }
});

opener(byId('manage-button'), 'open_portal', 'desktop.billing.portalOpened');
opener(byId('admin-link'), 'open_admin', null);
opener(unlimitedButton, 'open_checkout', 'desktop.billing.checkoutOpened');

// --- The free month in two taps ---------------------------------------------------------

freeMonthButton.addEventListener('click', () => {
  freeMonthOption.hidden = true;
  confirmPanel.hidden = false;
  confirmStart.focus();
});

byId('free-month-cancel').addEventListener('click', () => renderUpgrades());

confirmStart.addEventListener('click', async () => {
  busy(confirmStart, true);
  try {
    await invoke('free_month_start');
    setStatus('');
    busy(confirmStart, false);
    await reloadFresh();
  } catch (error) {
    setStatus(errorText(error), true);
    busy(confirmStart, false);
  }
});
