// The settings page's Account section and the menu's account card with the
// stand-in bridge: what each account answer shows (plan, time left, renewal
// line, upgrades, callout, card), the e-mail code and browser sign-ins, the
// free month in two taps, the service's pages, sign-out, the errors shown
// as the back end gave them, and which account pictures are shown.

import { test } from 'node:test';
import assert from 'node:assert/strict';
import { pageSession, invoked } from './harness.mjs';

const openPage = pageSession();

const SETTINGS = { sounds: true, copy_to_clipboard: false, language: 'en', shortcut: 'Ctrl+Space', cancel_shortcut: 'Escape' };
const SERVICE_ERROR = 'Could not reach the service. Check your internet connection.';

const YEAR = new Date().getFullYear();
// Noon, so that no time zone moves the day.
const inYear = (year, month, day) => new Date(year, month - 1, day, 12).getTime();

const ANN = Object.freeze({ email: 'ann@example.com', name: 'Ann Lee', plan: 'free', free_month_state: 'available',
  has_stripe_customer: false, is_admin: false });
const user = (extra = {}) => ({ ...ANN, ...extra });
const quota = (extra = {}) => ({ state: 'ok', percent_remaining: 37, cycle_renews_at: inYear(YEAR, 5, 17),
  free_month_enabled: true, free_month_used: false, ...extra });

const bridge = (extra = {}) => ({
  answers: { app_info: { version: '0.1.67', system: 'Linux', session: 'x11' }, settings_get: SETTINGS, window_mode: null,
    account_load: { user: null, quota: null }, ...(extra.answers || {}) },
  errors: extra.errors || {},
});

// The page started and the account loaded once.
const open = async (options = {}) => {
  const view = await openPage(options.path || '/settings.html', { bridge: bridge(options), ...options });
  await view.page.setViewportSize({ width: 840, height: 660 });
  await view.page.waitForFunction(() => document.documentElement.dataset.page
    && !document.documentElement.classList.contains('page-hidden'));
  if (options.load !== false) await reload(view.page);
  return view;
};

// A load of the page's own (on showing the section or on focus) may still be
// under way with the answer before the test's change: a second load follows it.
const reload = (page) => page.evaluate(() => import('/settings-account.js')
  .then((m) => m.loadAccount().then(() => m.loadAccount())));
const setAnswer = (page, command, value) => page.evaluate(([c, v]) => __fakeShell.answer(c, v), [command, value]);
const setError = (page, command, error) => page.evaluate(([c, e]) => __fakeShell.fail(c, e), [command, error]);

// Makes the next call of `command` wait until the test lets it go with
// `__release(command, {value} or {error})`.
const hold = (page, command) => page.evaluate((name) => {
  const real = globalThis.orlShell;
  globalThis.__held = globalThis.__held || {};
  globalThis.orlShell = { ...real, invoke(c, args) {
    if (c !== name || globalThis.__held[name]) return real.invoke(c, args);
    __fakeShell.calls.push({ kind: 'invoke', command: c, args: args === undefined ? {} : args });
    return new Promise((resolve, reject) => { globalThis.__held[name] = { resolve, reject }; });
  } };
  globalThis.__release = (c, outcome) => {
    const waiting = globalThis.__held[c];
    if ('error' in outcome) waiting.reject(outcome.error);
    else waiting.resolve(outcome.value);
  };
}, command);
const release = (page, command, outcome) => page.evaluate(([c, o]) => __release(c, o), [command, outcome]);

// Everything the section and the card show, read off the page.
const shown = (page) => page.evaluate(() => {
  const el = (id) => document.getElementById(id);
  const visible = (node) => Boolean(node) && node.getClientRects().length > 0;
  const figure = (node) => {
    const svg = node.querySelector('svg.plan-badge-glyph');
    return svg ? `glyph:${svg.dataset.glyph}` : node.textContent;
  };
  const view = [...document.querySelectorAll('.account-view')].filter(visible).map((v) => v.dataset.view);
  const timeLeft = el('time-left');
  const level = (node) => ['low', 'exhausted'].filter((c) => node.classList.contains(c)).join(' ');
  const renews = el('quota-renews');
  const labelNode = renews.querySelector('span');
  return {
    view: view.join(','),
    usage: visible(el('usage-box')),
    callout: visible(el('callout-title')) ? `${el('callout-title').textContent} | ${el('callout-text').textContent}` : null,
    time: visible(timeLeft) ? {
      figure: figure(el('quota-figure')), width: el('quota-fill').style.width, level: level(timeLeft),
      renews: renews.textContent, label: labelNode ? labelNode.className : null,
    } : null,
    upgrades: visible(el('upgrades')) ? {
      urgent: el('upgrades').classList.contains('is-urgent'),
      freeMonth: visible(el('free-month-button')) ? (el('free-month-button').classList.contains('primary') ? 'primary' : 'secondary') : null,
      unlimited: visible(el('unlimited-button')) ? (el('unlimited-button').classList.contains('primary') ? 'primary' : 'secondary') : null,
    } : null,
    badge: visible(el('plan-badge')) ? `${el('plan-badge').textContent} (${el('plan-badge').className})` : null,
    name: visible(el('profile-name')) ? el('profile-name').textContent : null,
    email: visible(el('profile-email')) ? el('profile-email').textContent : null,
    manage: visible(el('manage-button')),
    admin: visible(el('admin-link')),
    status: visible(el('account-status'))
      ? `${el('account-status').classList.contains('err') ? 'err: ' : ''}${el('account-status').textContent}` : null,
    card: !visible(el('account-card')) ? null : visible(el('card-out'))
      ? { out: `${el('card-title').textContent} | ${document.querySelector('.card-signin').textContent}` }
      : {
        badge: el('card-badge').textContent,
        figure: visible(el('card-figure')) ? figure(el('card-figure')) : null,
        bar: visible(el('card-bar')) ? `${el('card-fill').style.width} ${level(el('card-bar'))}`.trim() : null,
      },
  };
});

// Compares only the members that a case names.
const assertShows = (seen, expected, label) => {
  for (const [key, value] of Object.entries(expected)) assert.deepEqual(seen[key], value, `${label}: ${key}`);
};

test('each account answer shows its plan, time left, renewal line, upgrades and card', async () => {
  const view = await open();
  try {
    const { page, errors } = view;
    const renewsLater = inYear(YEAR + 1, 2, 3);
    const cases = [
      ['signed out, quota unknown', { user: null, quota: null }, {
        view: 'signedout', callout: 'Get a free month of Unlimited | Sign in to start. Larger free tier after.',
        usage: false, time: null, upgrades: null, card: { out: 'Get a free month of Unlimited | Sign in' } }],
      ['signed out, out of free time', { user: null, quota: quota({ state: 'out_of_quota_anon', percent_remaining: 0 }) }, {
        view: 'signedout', callout: 'Out of free time | Sign in to start. Larger free tier after.', upgrades: null,
        time: { figure: '0%', width: '0%', level: 'exhausted', renews: 'Free tier renews May 17', label: null } }],
      ['signed out, free month used, out of time', { user: null,
        quota: quota({ state: 'out_of_quota_anon', free_month_used: true }) }, {
        callout: 'Get more free dictation each month | Sign in for a larger free tier.',
        card: { out: 'Get more free dictation each month | Sign in' } }],
      ['signed out, free month switched off', { user: null, quota: quota({ free_month_enabled: false }) }, {
        callout: 'Get more free dictation each month | Sign in for a larger free tier.' }],
      ['free, 37 % left', { user: user(), quota: quota() }, {
        view: 'signedin', badge: 'Free (plan-badge plan-free)', name: 'Ann Lee', email: 'ann@example.com',
        manage: false, admin: false, usage: true,
        time: { figure: '37%', width: '37%', level: '', renews: 'Free tier renews May 17', label: null },
        upgrades: { urgent: false, freeMonth: 'primary', unlimited: 'secondary' },
        card: { badge: 'Free', figure: '37%', bar: '37%' } }],
      ['free, 20 % left is low', { user: user(), quota: quota({ percent_remaining: 20, cycle_renews_at: renewsLater }) }, {
        time: { figure: '20%', width: '20%', level: 'low', renews: `Free tier renews Feb 3, ${YEAR + 1}`, label: null },
        card: { badge: 'Free', figure: '20%', bar: '20% low' } }],
      ['free, 21 % left is not low', { user: user(), quota: quota({ percent_remaining: 21 }) }, {
        time: { figure: '21%', width: '21%', level: '', renews: 'Free tier renews May 17', label: null } }],
      ['percent missing counts as 0, no renewal date', { user: user(),
        quota: quota({ percent_remaining: undefined, cycle_renews_at: 'not a date' }) }, {
        time: { figure: '0%', width: '0%', level: 'exhausted', renews: '', label: null } }],
      ['percent not a number counts as 0', { user: user(), quota: quota({ percent_remaining: 'lots' }) }, {
        time: { figure: '0%', width: '0%', level: 'exhausted', renews: 'Free tier renews May 17', label: null } }],
      ['130 % is shown as 100 %', { user: user(), quota: quota({ percent_remaining: 130 }) }, {
        time: { figure: '100%', width: '100%', level: '', renews: 'Free tier renews May 17', label: null } }],
      ['free, out of time: urgent upgrades', { user: user(), quota: quota({ state: 'out_of_quota_signed_in', percent_remaining: 0 }) }, {
        upgrades: { urgent: true, freeMonth: 'primary', unlimited: 'secondary' } }],
      ['free month already used: only Get Unlimited', { user: user({ free_month_state: 'used' }), quota: quota() }, {
        upgrades: { urgent: false, freeMonth: null, unlimited: 'primary' } }],
      ['no free month state counts as available', { user: user({ free_month_state: undefined }), quota: quota() }, {
        upgrades: { urgent: false, freeMonth: 'primary', unlimited: 'secondary' } }],
      ['free month switched off by the service', { user: user(), quota: quota({ free_month_enabled: false }) }, {
        upgrades: { urgent: false, freeMonth: null, unlimited: 'primary' } }],
      ['paid, renewing', { user: user({ plan: 'unlimited', has_stripe_customer: true,
        stripe_current_period_end: new Date(inYear(YEAR, 9, 9)).toISOString() }),
      quota: quota({ state: 'unlimited', unlimited_source: 'subscription' }) }, {
        badge: 'Unlimited (plan-badge plan-unlimited)', manage: true, upgrades: null,
        time: { figure: 'glyph:unlimited', width: '100%', level: '', renews: 'Renews Sep 9', label: 'renews-active' },
        card: { badge: 'Unlimited', figure: 'glyph:unlimited', bar: '100%' } }],
      ['paid, cancelled at the period end', { user: user({ plan: 'unlimited', stripe_cancel_at_period_end: true,
        stripe_current_period_end: renewsLater }), quota: quota({ state: 'unlimited', unlimited_source: 'subscription' }) }, {
        time: { figure: 'glyph:unlimited', width: '100%', level: '',
          renews: `Canceled - access until Feb 3, ${YEAR + 1}`, label: 'renews-canceled' } }],
      ['paid without a period end', { user: user({ plan: 'unlimited' }),
        quota: quota({ state: 'unlimited', unlimited_source: 'subscription' }) }, {
        time: { figure: 'glyph:unlimited', width: '100%', level: '', renews: 'Unlimited plan', label: null } }],
      ['paid wins over an active free month', { user: user({ plan: 'unlimited', free_month_state: 'active' }),
        quota: quota({ state: 'unlimited', unlimited_source: 'free_month' }) }, {
        badge: 'Unlimited (plan-badge plan-unlimited)' }],
      ['free month running', { user: user({ free_month_state: 'active', free_month_expires_at: inYear(YEAR, 6, 30) }),
        quota: quota({ state: 'unlimited', unlimited_source: 'free_month' }) }, {
        badge: 'Free Month (plan-badge plan-freemonth)',
        time: { figure: 'glyph:unlimited', width: '100%', level: '', renews: 'Free month - ends Jun 30', label: 'renews-freemonth' },
        upgrades: { urgent: false, freeMonth: null, unlimited: 'primary' },
        card: { badge: 'Free Month', figure: 'glyph:unlimited', bar: '100%' } }],
      ['free month without an end date', { user: user({ free_month_state: 'active' }),
        quota: quota({ state: 'unlimited', unlimited_source: 'free_month' }) }, {
        time: { figure: 'glyph:unlimited', width: '100%', level: '', renews: 'Free month', label: 'renews-freemonth' } }],
      ['blocked by an admin', { user: user({ is_admin: true }), quota: quota({ state: 'blocked' }) }, {
        admin: true, upgrades: null,
        time: { figure: 'glyph:blocked', width: '100%', level: 'exhausted', renews: 'Blocked by admin', label: null },
        card: { badge: 'Free', figure: 'glyph:blocked', bar: '100% exhausted' } }],
      ['service paused', { user: user(), quota: quota({ state: 'service_disabled' }) }, {
        upgrades: null,
        time: { figure: 'glyph:paused', width: '100%', level: 'exhausted', renews: 'Service paused', label: null },
        card: { badge: 'Free', figure: 'glyph:paused', bar: '100% exhausted' } }],
      ['no device: no time left, no upgrades, no card bar', { user: user(), quota: quota({ state: 'no_device' }) }, {
        time: null, upgrades: null, card: { badge: 'Free', figure: null, bar: null } }],
      ['signed in, quota unknown', { user: user({ name: ' ann@example.com ' }), quota: null }, {
        view: 'signedin', name: null, time: null, upgrades: null, card: { badge: 'Free', figure: null, bar: null } }],
    ];
    for (const [label, answer, expected] of cases) {
      await setAnswer(page, 'account_load', answer);
      await reload(page);
      assertShows(await shown(page), expected, label);
    }
    assert.deepEqual(errors, []);
  } finally {
    await view.close();
  }
});

test('the card stays hidden and the section says so until the first answer', async () => {
  // Without app_info the page stops before it shows a section, so no load starts.
  const view = await openPage('/settings.html', { bridge: bridge({ errors: { app_info: 'no back end' } }) });
  try {
    const { page } = view;
    await page.waitForFunction(() => typeof globalThis.orlI18n === 'object');
    assert.equal(await page.evaluate(() => document.getElementById('account-card').hidden), true);
    assert.equal(await page.evaluate(() => [...document.querySelectorAll('.account-view')].filter((v) => !v.hidden)
      .map((v) => `${v.dataset.view}: ${v.textContent.trim()}`).join()), 'loading: Checking sign-in…');
    await reload(page);
    assert.equal(await page.evaluate(() => document.getElementById('account-card').hidden), false);
  } finally {
    await view.close();
  }
});

test('figures and dates follow the interface language', async () => {
  const view = await open({ uiLang: 'de', answers: { account_load: { user: user(),
    quota: quota({ cycle_renews_at: inYear(YEAR, 5, 17) }) } } });
  try {
    // The engine's own German forms, which differ from the English ones.
    const german = await view.page.evaluate((when) => ({
      figure: new Intl.NumberFormat('de', { style: 'percent', maximumFractionDigits: 0 }).format(0.37),
      date: new Intl.DateTimeFormat('de', { month: 'short', day: 'numeric' }).format(new Date(when)),
    }), inYear(YEAR, 5, 17));
    assert.notEqual(german.figure, '37%');
    assert.notEqual(german.date, 'May 17');
    const seen = await shown(view.page);
    assert.equal(seen.time.figure, german.figure);
    assert.equal(seen.time.renews.endsWith(german.date), true, seen.time.renews);
  } finally {
    await view.close();
  }
});

test('a failed load shows the back end\'s text as it came; a good load clears it', async () => {
  for (const uiLang of ['en', 'de']) {
    const view = await open({ uiLang, errors: { account_load: SERVICE_ERROR } });
    try {
      const { page } = view;
      assertShows(await shown(page), { view: 'signedout', status: `err: ${SERVICE_ERROR}` }, uiLang);
      await setAnswer(page, 'account_load', { user: user(), quota: quota() });
      await reload(page);
      assertShows(await shown(page), { view: 'signedin', status: null }, uiLang);
    } finally {
      await view.close();
    }
  }
});

test('e-mail code sign-in: start, wrong code, different e-mail, then signed in', async () => {
  const view = await open({ answers: { email_code_start: 'req-1' },
    errors: { email_code_verify: 'That code is not right. Check the e-mail and try again.' } });
  try {
    const { page, errors } = view;
    await page.fill('#email-input', '  ann@example.com ');
    await page.click('#email-send');
    await page.waitForSelector('#code-input', { state: 'visible' });
    assert.deepEqual(await invoked(page, 'email_code_start'), [{ email: 'ann@example.com' }]);
    assert.equal(await page.textContent('#code-sent'), 'We sent a code to ann@example.com. Type it below.');
    assert.equal(await page.textContent('#code-sent b'), 'ann@example.com');
    assert.equal(await page.evaluate(() => document.activeElement.id), 'code-input');
    assert.equal(await page.isEnabled('#email-send'), true, 'the button is released');
    // the card stays signed out while the code is awaited
    assertShows(await shown(page), { view: 'sent', card: { out: 'Get a free month of Unlimited | Sign in' } }, 'sent');

    // A reload meanwhile keeps the code form.
    await reload(page);
    assertShows(await shown(page), { view: 'sent' }, 'reload while sent');

    await page.fill('#code-input', '123 456');
    await page.click('#code-submit');
    await page.waitForSelector('#code-error', { state: 'visible' });
    assert.equal(await page.textContent('#code-error'), 'That code is not right. Check the e-mail and try again.');
    assert.deepEqual(await invoked(page, 'email_code_verify'), [{ requestId: 'req-1', code: '123456' }]);

    // Another address: a new request whose id the next code goes with.
    await page.click('#different-email');
    assertShows(await shown(page), { view: 'signedout' }, 'different e-mail');
    await setAnswer(page, 'email_code_start', 'req-2');
    await page.fill('#email-input', 'bob@example.com');
    await page.click('#email-send');
    await page.waitForSelector('#code-input', { state: 'visible' });
    assert.equal(await page.isHidden('#code-error'), true, 'the old code error is gone');
    assert.equal(await page.inputValue('#code-input'), '', 'the old code is gone');
    assert.equal(await page.textContent('#code-sent b'), 'bob@example.com');

    await setAnswer(page, 'email_code_verify', user({ email: 'bob@example.com' }));
    await setAnswer(page, 'account_load', { user: user({ email: 'bob@example.com', name: 'Bob' }), quota: quota() });
    await page.fill('#code-input', '\t654321\n');
    await page.click('#code-submit');
    await page.waitForSelector('[data-view="signedin"]', { state: 'visible' });
    assert.deepEqual((await invoked(page, 'email_code_verify')).at(-1), { requestId: 'req-2', code: '654321' });
    assertShows(await shown(page), { view: 'signedin', name: 'Bob', email: 'bob@example.com',
      card: { badge: 'Free', figure: '37%', bar: '37%' } }, 'signed in');
    assert.deepEqual(errors, []);
  } finally {
    await view.close();
  }
});

test('a failed code request shows its text; an answer that comes after the person moved on is dropped', async () => {
  const view = await open({ errors: { email_code_start: 'Too many codes requested. Try again in a few minutes.',
    google_sign_in: 'cancelled' } });
  try {
    const { page } = view;
    await page.fill('#email-input', 'ann@example.com');
    await page.click('#email-send');
    await page.waitForSelector('#email-error', { state: 'visible' });
    assert.equal(await page.textContent('#email-error'), 'Too many codes requested. Try again in a few minutes.');
    assertShows(await shown(page), { view: 'signedout' }, 'failed start');

    // The person turns to Google (and cancels it) while the code request runs.
    await hold(page, 'email_code_start');
    await page.click('#email-send');
    assert.equal(await page.isHidden('#email-error'), true, 'a new try hides the last error');
    await page.click('#google-button');
    await page.waitForSelector('[data-view="signedout"]', { state: 'visible' });
    await release(page, 'email_code_start', { value: 'req-late' });
    await page.waitForFunction(() => !document.getElementById('email-send').disabled);
    assertShows(await shown(page), { view: 'signedout' }, 'late answer');
    assert.equal(await page.isHidden('#email-error'), true);

    // A code answer that comes back after "Use a different email" shows nothing.
    await setAnswer(page, 'email_code_start', 'req-3');
    await page.click('#email-send');
    await page.waitForSelector('#code-input', { state: 'visible' });
    await hold(page, 'email_code_verify');
    await page.fill('#code-input', '111111');
    await page.click('#code-submit');
    await page.click('#different-email');
    await release(page, 'email_code_verify', { error: 'That code is not right.' });
    await page.waitForFunction(() => !document.getElementById('code-submit').disabled);
    assert.equal(await page.textContent('#code-error'), '');
    assertShows(await shown(page), { view: 'signedout' }, 'late code answer');
  } finally {
    await view.close();
  }
});

test('Google sign-in in the browser: signed in, cancelled, failed', async () => {
  const view = await open({ answers: { google_sign_in: user(), google_cancel: null, sign_out: null } });
  try {
    const { page } = view;
    await setAnswer(page, 'account_load', { user: user(), quota: quota() });
    await page.click('#google-button');
    await page.waitForSelector('[data-view="signedin"]', { state: 'visible' });
    assert.deepEqual(await invoked(page, 'google_sign_in'), [{}]);

    // Back to signed out, then a sign-in that the person cancels.
    await setAnswer(page, 'account_load', { user: null, quota: null });
    await page.click('#sign-out');
    await page.waitForSelector('[data-view="signedout"]', { state: 'visible' });
    await hold(page, 'google_sign_in');
    await page.click('#google-button');
    assertShows(await shown(page), { view: 'google', card: { out: 'Get a free month of Unlimited | Sign in' } }, 'waiting');
    assert.equal(await page.textContent('[data-view="google"] .view-text'),
      'Sign in with Google in the browser tab that just opened. This window updates when you\'re done.');
    await reload(page);
    assertShows(await shown(page), { view: 'google' }, 'a reload keeps the view');
    await page.click('#google-cancel');
    assert.deepEqual(await invoked(page, 'google_cancel'), [{}]);
    await release(page, 'google_sign_in', { error: 'cancelled' });
    await page.waitForSelector('[data-view="signedout"]', { state: 'visible' });
    assert.equal(await page.isHidden('#email-error'), true, 'a cancelled sign-in shows nothing');

    await setError(page, 'google_sign_in', 'The browser sign-in did not finish.');
    await page.click('#google-button');
    await page.waitForSelector('#email-error', { state: 'visible' });
    assert.equal(await page.textContent('#email-error'), 'The browser sign-in did not finish.');
    assertShows(await shown(page), { view: 'signedout' }, 'failed');
  } finally {
    await view.close();
  }
});

test('sign-out reloads the account whether or not the back end answered', async () => {
  for (const outcome of ['answered', 'failed']) {
    const options = { answers: { account_load: { user: user(), quota: quota() } } };
    if (outcome === 'answered') options.answers.sign_out = null;
    else options.errors = { sign_out: SERVICE_ERROR };
    const view = await open(options);
    try {
      const { page } = view;
      await setAnswer(page, 'account_load', { user: null, quota: quota() });
      await page.click('#sign-out');
      await page.waitForSelector('[data-view="signedout"]', { state: 'visible' });
      assert.equal((await invoked(page, 'sign_out')).length, 1, outcome);
      assert.equal(await page.isEnabled('#sign-out'), true, outcome);
      assertShows(await shown(page), { upgrades: null, card: { out: 'Get a free month of Unlimited | Sign in' } }, outcome);
    } finally {
      await view.close();
    }
  }
});

test('the free month takes two taps and then reloads the account', async () => {
  const view = await open({ answers: { account_load: { user: user(), quota: quota() }, free_month_start: { ok: true } } });
  try {
    const { page } = view;
    await page.click('#free-month-button');
    assert.deepEqual(await invoked(page, 'free_month_start'), [], 'the first tap only asks');
    assert.equal(await page.isVisible('#free-month-confirm'), true);
    assert.equal(await page.isHidden('#free-month-button'), true);
    assert.equal(await page.evaluate(() => document.activeElement.id), 'free-month-start');
    assert.equal(await page.textContent('#free-month-confirm .helper'), 'No card. No auto-charge. It just ends after 30 days.');

    await page.click('#free-month-cancel');
    assert.equal(await page.isHidden('#free-month-confirm'), true);
    assertShows(await shown(page), { upgrades: { urgent: false, freeMonth: 'primary', unlimited: 'secondary' } }, 'cancelled');

    // A failure stays in view, in the service's words.
    await setError(page, 'free_month_start', 'The free month is not available right now.');
    await page.click('#free-month-button');
    await page.click('#free-month-start');
    await page.waitForSelector('#account-status', { state: 'visible' });
    assertShows(await shown(page), { status: 'err: The free month is not available right now.' }, 'failed');

    await setAnswer(page, 'free_month_start', { ok: true });
    await setAnswer(page, 'account_load', { user: user({ free_month_state: 'active' }),
      quota: quota({ state: 'unlimited', unlimited_source: 'free_month' }) });
    const loadsBefore = (await invoked(page, 'account_load')).length;
    await page.click('#free-month-start');
    await page.waitForFunction(() => document.getElementById('plan-badge').textContent === 'Free Month');
    assert.deepEqual(await invoked(page, 'free_month_start'), [{}, {}]);
    assert.equal((await invoked(page, 'account_load')).length, loadsBefore + 1);
    assertShows(await shown(page), { status: null, upgrades: { urgent: false, freeMonth: null, unlimited: 'primary' } }, 'started');
  } finally {
    await view.close();
  }
});

test('checkout, portal and admin open through the back end; their outcome shows in the status line', async () => {
  const paid = { user: user({ has_stripe_customer: true, is_admin: true }), quota: quota() };
  const cases = [
    // [button, command, answer or error, status line]
    ['#unlimited-button', 'open_checkout', { value: null },
      'Finish checkout in the browser tab that opened. This page updates when you come back.'],
    ['#unlimited-button', 'open_checkout', { error: SERVICE_ERROR }, `err: ${SERVICE_ERROR}`],
    ['#manage-button', 'open_portal', { value: null },
      'Manage your subscription in the browser tab that opened. This page updates when you come back.'],
    ['#manage-button', 'open_portal', { error: 'No subscription found for this account.' },
      'err: No subscription found for this account.'],
    ['#admin-link', 'open_admin', { error: 'The browser could not be opened.' }, 'err: The browser could not be opened.'],
  ];
  const view = await open({ answers: { account_load: paid } });
  try {
    const { page } = view;
    for (const [button, command, outcome, status] of cases) {
      if ('error' in outcome) await setError(page, command, outcome.error);
      else await setAnswer(page, command, outcome.value);
      const before = (await invoked(page, command)).length;
      await page.click(button);
      await page.waitForFunction((want) => document.getElementById('account-status').textContent === want,
        status.replace(/^err: /, ''));
      assert.equal((await invoked(page, command)).length, before + 1, command);
      assertShows(await shown(page), { status }, `${command} ${JSON.stringify(outcome)}`);
    }
    // The admin link that succeeds says nothing of its own.
    await setAnswer(page, 'open_admin', null);
    await page.click('#admin-link');
    assert.deepEqual((await invoked(page, 'open_admin')).at(-1), {});
  } finally {
    await view.close();
  }
});

// A 1 x 1 PNG for the picture host.
const PNG = Buffer.from('iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==', 'base64');

test('only pictures from the provider\'s picture hosts are asked for, without a referrer; others get the identicon', async () => {
  const view = await open();
  try {
    const { page, context } = view;
    const requests = [];
    await context.route(/googleusercontent\.com/, (route) => {
      const request = route.request();
      requests.push({ url: request.url(), referer: request.headers().referer ?? null });
      if (request.url().includes('/broken')) return route.fulfill({ status: 404, body: '' });
      return route.fulfill({ status: 200, contentType: 'image/png', body: PNG });
    });
    // Every address the avatar is given, in order.
    await page.evaluate(() => {
      globalThis.__pictures = [];
      const img = document.getElementById('avatar');
      new MutationObserver(() => {
        if (img.getAttribute('src')) __pictures.push(img.getAttribute('src'));
      }).observe(img, { attributes: true, attributeFilter: ['src'] });
    });
    const ID = await page.evaluate(() => import('/shared/identicon.js').then((m) => m.identiconUrl('ann@example.com')));
    const lh3 = 'https://lh3.googleusercontent.com';
    const cases = [
      // [picture_url, e-mail, the addresses the avatar is given, the one it ends on (null: hidden), those the host is asked]
      [`${lh3}/a/ann=s96-c`, 'ann@example.com', [`${lh3}/a/ann=s256-c`], `${lh3}/a/ann=s256-c`, [`${lh3}/a/ann=s256-c`]],
      ['HTTPS://LH5.GoogleUserContent.com/b/ann=s48', 'ann@example.com', ['HTTPS://LH5.GoogleUserContent.com/b/ann=s256-c'],
        'HTTPS://LH5.GoogleUserContent.com/b/ann=s256-c', ['https://lh5.googleusercontent.com/b/ann=s256-c']],
      [`${lh3}/a/plain`, 'ann@example.com', [`${lh3}/a/plain`], `${lh3}/a/plain`, [`${lh3}/a/plain`]],
      [`${lh3}/broken=s96-c`, 'ann@example.com', [`${lh3}/broken=s256-c`, ID], ID, [`${lh3}/broken=s256-c`]],
      // the domain itself passes here; the page's security policy then refuses it
      ['https://googleusercontent.com/a=s96-c', 'ann@example.com', ['https://googleusercontent.com/a=s256-c', ID], ID, []],
      ['https://evilgoogleusercontent.com/a=s96-c', 'ann@example.com', [ID], ID, []],
      ['https://googleusercontent.com.example.net/a', 'ann@example.com', [ID], ID, []],
      ['https://x.example#.googleusercontent.com/a', 'ann@example.com', [ID], ID, []],
      ['https://x.example/?.googleusercontent.com/a', 'ann@example.com', [ID], ID, []],
      ['https://user@lh3.googleusercontent.com/a', 'ann@example.com', [ID], ID, []],
      ['http://lh3.googleusercontent.com/a=s96-c', 'ann@example.com', [ID], ID, []],
      [undefined, 'ann@example.com', [ID], ID, []],
      [`${lh3}/broken`, '', [`${lh3}/broken`], null, [`${lh3}/broken`]],
      [undefined, '', [], null, []],
    ];
    for (const [picture, email, given, last, asked] of cases) {
      const label = String(picture);
      // A user without address or picture first, so that each case starts with no picture.
      await setAnswer(page, 'account_load', { user: user({ email: '' }), quota: quota() });
      await reload(page);
      await page.evaluate(() => { __pictures.length = 0; });
      requests.length = 0;
      await setAnswer(page, 'account_load', { user: user({ picture_url: picture, email }), quota: quota() });
      await reload(page);
      if (last) {
        await page.waitForFunction((want) => {
          const img = document.getElementById('avatar');
          return !img.hidden && img.complete && img.naturalWidth > 0 && img.getAttribute('src') === want;
        }, last);
      } else {
        await page.waitForFunction(() => document.getElementById('avatar').complete);
        assert.equal(await page.isHidden('#avatar'), true, label);
      }
      assert.deepEqual(await page.evaluate(() => __pictures), given, label);
      assert.deepEqual(requests.map((r) => r.url), asked, label);
      for (const r of requests) assert.equal(r.referer, null, `${label}: no referrer`);
    }
  } finally {
    await view.close();
  }
});

test('the menu card links to Account and its texts count for the menu width', async () => {
  const view = await open({ path: '/settings.html#general', answers: { account_load: { user: null,
    quota: quota({ state: 'out_of_quota_anon' }) } } });
  try {
    const { page } = view;
    assertShows(await shown(page), { card: { out: 'Out of free time | Sign in' } }, 'signed out');
    assert.deepEqual(await page.evaluate(() => [...document.querySelectorAll('#account-card .menu-word')]
      .map((w) => w.textContent)), ['Out of free time', 'Sign in']);
    assert.equal(await page.evaluate(() => document.getElementById('account-card').closest('.side-foot') !== null), true);
    await page.click('#account-card');
    await page.waitForFunction(() => location.hash === '#account');
    assert.equal(await page.isVisible('.section[data-page="account"]'), true);
    assert.equal(await page.isHidden('.section[data-page="general"]'), true);
  } finally {
    await view.close();
  }
});
