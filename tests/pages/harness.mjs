// The page test harness: serves the program's embedded files (as
// page_files_dump wrote them) with the program's content security policy,
// drives Debian's chromium through playwright-core, and puts a stand-in for
// the shell's `orlShell` into every frame before the page's own scripts.
//
// Test-only pages live under /__test__/ (tests/pages/fixtures), served with
// the same policy.

import { readFileSync, existsSync } from 'node:fs';
import { createServer } from 'node:http';
import { join, dirname, extname } from 'node:path';
import { fileURLToPath } from 'node:url';
import { before, after } from 'node:test';
import { chromium } from 'playwright-core';

const here = dirname(fileURLToPath(import.meta.url));
const CHROMIUM = process.env.ORL_CHROMIUM || '/usr/bin/chromium';

export const servedRoot = () => {
  const root = process.env.ORL_PAGES_ROOT;
  if (!root || !existsSync(join(root, 'types.json')))
    throw new Error('ORL_PAGES_ROOT must name the folder page_files_dump wrote (run the tests through ctest)');
  return root;
};

const FIXTURE_TYPES = { '.html': 'text/html; charset=utf-8', '.js': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8' };

// An HTTP server on 127.0.0.1 for the embedded files and the fixtures.
export async function startServer() {
  const root = servedRoot();
  const types = JSON.parse(readFileSync(join(root, 'types.json'), 'utf8'));
  const policy = readFileSync(join(root, 'policy.txt'), 'utf8');
  const server = createServer((request, response) => {
    const path = decodeURIComponent(new URL(request.url, 'http://x').pathname);
    let file = null;
    let type = null;
    if (Object.prototype.hasOwnProperty.call(types, path)) {
      file = join(root, 'files', path.slice(1));
      type = types[path];
    } else if (path.startsWith('/__test__/') && !path.includes('..')) {
      const candidate = join(here, 'fixtures', path.slice('/__test__/'.length));
      if (existsSync(candidate)) {
        file = candidate;
        type = FIXTURE_TYPES[extname(candidate)] || 'application/octet-stream';
      }
    }
    const headers = { 'Content-Security-Policy': policy, 'Cache-Control': 'no-store' };
    if (!file) {
      response.writeHead(404, { ...headers, 'Content-Type': 'text/plain; charset=utf-8' });
      response.end('not found');
      return;
    }
    response.writeHead(200, { ...headers, 'Content-Type': type });
    response.end(readFileSync(file));
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const base = `http://127.0.0.1:${server.address().port}`;
  return { base, policy, close: () => new Promise((resolve) => server.close(resolve)) };
}

export async function launchBrowser() {
  if (!existsSync(CHROMIUM)) throw new Error(`no chromium at ${CHROMIUM} (scripts/install-deps installs it)`);
  return chromium.launch({ executablePath: CHROMIUM, args: ['--no-sandbox'] });
}

// The stand-in for `orlShell`, run in every frame before the page's scripts.
// Scripted from the test through `__fakeShell`:
//   answer(command, value), fail(command, error): what invoke gives; the
//     window operations are the commands "window.close" and
//     "window.startDragging" (they resolve to null unless failed);
//   emit(name, payload): deliver an event to this frame's listeners;
//   calls: the log, e.g. {kind: 'invoke', command, args}, {kind: 'window', op},
//     {kind: 'listen', name}, {kind: 'unlisten', name};
//   listenerCount(name).
function fakeShell(setup) {
  const answers = new Map(Object.entries(setup.answers || {}).map(([k, v]) => [k, { value: v }]));
  for (const [k, v] of Object.entries(setup.errors || {})) answers.set(k, { error: v });
  const calls = [];
  const listeners = new Map();
  const answer = (command) => {
    const scripted = answers.get(command);
    if (!scripted) return command.startsWith('window.') ? Promise.resolve(null) : Promise.reject(`command ${command} not found`);
    if ('error' in scripted) return Promise.reject(scripted.error);
    return Promise.resolve(scripted.value === undefined ? null : JSON.parse(JSON.stringify(scripted.value)));
  };
  const unlisten = (name, handler) => {
    calls.push({ kind: 'unlisten', name: String(name) });
    const set = listeners.get(String(name));
    if (set) set.delete(handler);
  };
  const listen = (name, handler) => {
    calls.push({ kind: 'listen', name: String(name) });
    if (typeof handler !== 'function') return Promise.reject('the handler must be a function');
    const key = String(name);
    if (!listeners.has(key)) listeners.set(key, new Set());
    listeners.get(key).add(handler);
    return Promise.resolve(() => unlisten(key, handler));
  };
  globalThis.__fakeShell = {
    calls,
    answer: (command, value) => answers.set(command, { value }),
    fail: (command, error) => answers.set(command, { error }),
    emit: (name, payload) => {
      for (const handler of [...(listeners.get(name) || [])]) handler({ event: name, payload });
    },
    listenerCount: (name) => (listeners.get(name) || new Set()).size,
  };
  if (setup.noShell) return;
  globalThis.orlShell = Object.freeze({
    invoke: (command, args) => {
      calls.push({ kind: 'invoke', command: String(command), args: args === undefined ? {} : args });
      return answer(String(command));
    },
    event: Object.freeze({ listen, unlisten }),
    window: Object.freeze({
      close: () => {
        calls.push({ kind: 'window', op: 'close' });
        return answer('window.close');
      },
      startDragging: () => {
        calls.push({ kind: 'window', op: 'startDragging' });
        return answer('window.startDragging');
      },
    }),
  });
}

// What the back end and the web view would have set before the page's scripts.
function pageEnvironment(env) {
  if (env.uiLang !== undefined) globalThis.ORL_UI_LANG = env.uiLang;
  if (env.languages) {
    Object.defineProperty(Navigator.prototype, 'languages', { get: () => env.languages.slice(), configurable: true });
    Object.defineProperty(Navigator.prototype, 'language', { get: () => env.languages[0], configurable: true });
  }
}

// Opens `path` in a new context. Options:
//   bridge: {answers, errors, noShell} for the stand-in shell;
//   uiLang: ORL_UI_LANG; languages: the web view's preferred languages;
//   catalogue: an object served as i18n-data.js instead of the program's;
//   userAgent, reducedMotion, clock (playwright's clock, paused: page timers
//   and animation frames run only through page.clock.runFor);
//   viewport: the window's size from the start, as the program opens it.
export async function openPage(browser, server, path, options = {}) {
  const context = await browser.newContext({
    userAgent: options.userAgent,
    reducedMotion: options.reducedMotion || 'no-preference',
    ...(options.viewport ? { viewport: options.viewport } : {}),
  });
  const page = await context.newPage();
  const errors = [];
  const console = [];
  page.on('pageerror', (error) => errors.push(String(error)));
  page.on('console', (message) => console.push({ type: message.type(), text: message.text() }));
  await page.addInitScript(pageEnvironment, { uiLang: options.uiLang, languages: options.languages });
  await page.addInitScript(fakeShell, options.bridge || {});
  if (options.catalogue !== undefined) {
    const body = options.catalogue === null ? '' : `globalThis.ORL_I18N_DATA = ${JSON.stringify(options.catalogue)};\n`;
    await page.route('**/i18n-data.js', (route) =>
      route.fulfill({ status: 200, contentType: 'text/javascript; charset=utf-8', body }));
  }
  if (options.clock) {
    // Time stands still until the test moves it with page.clock.runFor.
    const start = Date.parse('2026-01-01T00:00:00Z');
    await page.clock.install({ time: start });
    await page.clock.pauseAt(start + 60_000);
  }
  await page.goto(server.base + path);
  return { page, context, errors, console, close: () => context.close() };
}

// The arguments of every call of `command` the page made, in order.
export const invoked = (page, command) => page.evaluate(
  (name) => __fakeShell.calls.filter((c) => c.kind === 'invoke' && c.command === name).map((c) => c.args), command);
export const countOf = async (page, command) => (await invoked(page, command)).length;
// Delivers the event `name` to the page's listeners, as the back end would.
export const emit = (page, name, payload = null) => page.evaluate(([n, p]) => __fakeShell.emit(n, p), [name, payload]);

// Runs the page's clock (installed with `clock`); the page's promises settle
// between the steps.
export const wait = async (page, ms) => {
  await page.clock.runFor(ms);
  await page.evaluate(() => new Promise((resolve) => queueMicrotask(resolve)));
};

// Waits until the setup shows the step `step`, in the state `state` when
// one is named.
export const stepShown = (page, step, state) => page.waitForFunction(([st, sa]) => {
  const s = document.querySelector('.step:not([hidden])');
  return s && s.dataset.step === st && (sa === undefined || s.dataset.state === sa);
}, [step, state]);

// Every interface language of the catalogue.
export const ALL_LANGUAGES = JSON.parse(readFileSync(join(here, '../../i18n/languages.json'), 'utf8'))
  .map((l) => l.code);

// Loads the open page again in every interface language of the catalogue,
// one after the other, and runs `each(lang)` after each load. One page for
// every language: each load takes the language kept in its session storage.
export async function reloadInEveryLanguage(page, each) {
  await page.addInitScript(() => {
    const lang = sessionStorage.getItem('test-ui-lang');
    if (lang) globalThis.ORL_UI_LANG = lang;
  });
  for (const lang of ALL_LANGUAGES) {
    await page.evaluate((l) => sessionStorage.setItem('test-ui-lang', l), lang);
    await page.reload();
    await each(lang);
  }
}

// One server and one browser for a whole test file: registers the file's
// before and after hooks and returns openPage bound to the two.
export function pageSession() {
  let server;
  let browser;
  before(async () => {
    server = await startServer();
    browser = await launchBrowser();
  });
  after(async () => {
    await browser?.close();
    await server?.close();
  });
  return (path, options) => openPage(browser, server, path, options);
}
