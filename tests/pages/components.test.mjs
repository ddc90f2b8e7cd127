// The shared components in the browser: the custom dropdown, the microphone
// menu and the microphone search over the stand-in shell.

import { test } from 'node:test';
import assert from 'node:assert/strict';
import { pageSession } from './harness.mjs';

const openPage = pageSession();

const PAGE = '/__test__/components.html';

// A dropdown over a list of `count` options, its button's bottom edge `fromBottom`
// px above the window's bottom (or near the top when not given).
function addDropdown(page, { count = 40, fromBottom = null, storageKey, value = null } = {}) {
  return page.evaluate(async ({ count, fromBottom, storageKey, value }) => {
    const { enhanceLangSelect } = await import('/shared/dictation-lang-dropdown.js');
    const room = document.getElementById('room');
    room.replaceChildren();
    const holder = document.createElement('div');
    holder.style.position = 'fixed';
    holder.style.left = '20px';
    holder.style.width = '240px';
    holder.style.top = '20px';
    const select = document.createElement('select');
    const names = ['English', 'German', 'Slovak', 'French', 'Spanish', 'Swedish', 'Italian'];
    for (let i = 0; i < count; i++) {
      const option = document.createElement('option');
      option.value = `v${i}`;
      option.textContent = i < names.length ? names[i] : `Other ${i}`;
      select.append(option);
    }
    if (value) select.value = value;
    globalThis.__changes = [];
    select.addEventListener('change', () => __changes.push(select.value));
    holder.append(select);
    room.append(holder);
    enhanceLangSelect(select, storageKey === undefined ? {} : { storageKey });
    if (fromBottom !== null) {
      const bottom = holder.querySelector('.orl-langdd-btn').getBoundingClientRect().bottom;
      holder.style.top = `${20 + (innerHeight - fromBottom) - bottom}px`;
    }
  }, { count, fromBottom, storageKey, value });
}

const state = (page) => page.evaluate(() => {
  const root = document.querySelector('.orl-langdd');
  const button = root.querySelector('.orl-langdd-btn');
  const panel = root.querySelector('.orl-langdd-panel');
  const active = button.getAttribute('aria-activedescendant');
  return {
    open: !panel.hidden && root.classList.contains('is-open') && button.getAttribute('aria-expanded') === 'true',
    active: active ? document.getElementById(active).textContent : null,
    label: root.querySelector('.orl-langdd-label').textContent,
    value: document.querySelector('select').value,
    focused: document.activeElement === button,
    changes: __changes.slice(),
  };
});

test('the dropdown', async (t) => {
  const p = await openPage(PAGE);
  const { page } = p;
  try {
    await t.test('heights: at least 96 px when tight, at most 280 px with room', async () => {
      const cases = [
        { name: '50 px above the bottom', fromBottom: 50, count: 40, height: 96 },
        { name: '400 px of room', fromBottom: 414, count: 40, height: 280 },
        { name: '200 px of room', fromBottom: 214, count: 40, height: 200 },
        { name: 'few rows need less than the room', fromBottom: 414, count: 2, height: null },
      ];
      for (const c of cases) {
        await addDropdown(page, c);
        await page.click('.orl-langdd-btn');
        const got = await page.evaluate(() => {
          const panel = document.querySelector('.orl-langdd-panel');
          const button = document.querySelector('.orl-langdd-btn').getBoundingClientRect();
          const box = panel.getBoundingClientRect();
          return { max: panel.style.maxHeight, height: box.height, below: box.top >= button.bottom,
            scrolls: panel.scrollHeight > panel.clientHeight };
        });
        assert.ok(got.below, `${c.name}: opens downward`);
        if (c.height === null) {
          assert.ok(got.height < 280 && !got.scrolls, `${c.name}: ${JSON.stringify(got)}`);
        } else {
          assert.equal(got.max, `${c.height}px`, c.name);
          assert.equal(Math.round(got.height), c.height, c.name);
          assert.ok(got.scrolls, `${c.name}: scrolls inside`);
        }
      }
    });

    await t.test('keys, picking and focus', async () => {
      await addDropdown(page, { count: 7, value: 'v1' });
      await page.focus('.orl-langdd-btn');
      await page.keyboard.press('ArrowDown');
      assert.deepEqual(await state(page), { open: true, active: 'German', label: 'German', value: 'v1', focused: true, changes: [] });
      const steps = [
        ['ArrowUp', 'English'], ['ArrowUp', 'English'], ['End', 'Italian'], ['ArrowDown', 'Italian'],
        ['Home', 'English'], ['s', 'Slovak'], ['s', 'Spanish'], ['S', 'Swedish'], ['s', 'Slovak'],
        ['f', 'French'], ['x', 'French'], ['ArrowDown', 'Spanish'],
      ];
      for (const [key, active] of steps) {
        await page.keyboard.press(key);
        assert.equal((await state(page)).active, active, `after ${key}`);
      }
      await page.keyboard.press('Enter');
      assert.deepEqual(await state(page),
        { open: false, active: null, label: 'Spanish', value: 'v4', focused: true, changes: ['v4'] });

      await page.keyboard.press(' ');
      assert.equal((await state(page)).open, true);
      await page.keyboard.press('Escape');
      assert.deepEqual(await state(page),
        { open: false, active: null, label: 'Spanish', value: 'v4', focused: true, changes: ['v4'] });

      await page.click('.orl-langdd-btn');
      await page.click('.orl-langdd-opt >> text=French');
      assert.deepEqual(await state(page),
        { open: false, active: null, label: 'French', value: 'v3', focused: true, changes: ['v4', 'v3'] });
    });

    await t.test('a pointer press outside closes a language list but not the microphone menu', async () => {
      for (const [storageKey, closes] of [[undefined, true], ['dictation', true], [null, false]]) {
        await addDropdown(page, { count: 3, storageKey });
        await page.click('.orl-langdd-btn');
        await page.mouse.click(700, 600);
        assert.equal((await state(page)).open, !closes, `storageKey ${storageKey}`);
        await page.evaluate(() => window.dispatchEvent(new Event('blur')));
        assert.equal((await state(page)).open, !closes, `storageKey ${storageKey}, blur`);
      }
    });

    await t.test('orl-refresh and orl-rebuild', async () => {
      await addDropdown(page, { count: 3 });
      await page.click('.orl-langdd-btn');
      const got = await page.evaluate(() => {
        const select = document.querySelector('select');
        select.value = 'v2';
        select.dispatchEvent(new Event('orl-refresh'));
        const refreshed = document.querySelector('.orl-langdd-label').textContent;
        const option = document.createElement('option');
        option.value = 'new';
        option.textContent = 'Added';
        select.replaceChildren(option);
        select.value = 'new';
        select.dispatchEvent(new Event('orl-rebuild'));
        const rows = [...document.querySelectorAll('.orl-langdd-opt')];
        const instance = document.querySelector('.orl-langdd-panel').id.replace(/-panel$/, '');
        return { refreshed, rows: rows.map((r) => [r.id.replace(instance, '#'), r.textContent, r.getAttribute('aria-selected')]),
          open: !document.querySelector('.orl-langdd-panel').hidden,
          label: document.querySelector('.orl-langdd-label').textContent };
      });
      // Row ids keep counting across rebuilds, so no id is used twice.
      assert.deepEqual(got, { refreshed: 'Slovak', rows: [['#-opt-3', 'Added', 'true']], open: false, label: 'Added' });
    });
    assert.deepEqual(p.errors, []);
  } finally {
    await p.close();
  }
});

const BUILTIN = { id: 'pulse:builtin', label: 'Built-in', isDefault: true };
const USB = { id: 'pulse:usb', label: 'USB Mic', isDefault: false };
const HEADSET = { id: 'pulse:headset', label: '', isDefault: false };

// Makes a picker over the desktop source in a fresh room; its picks land in __picks.
const makePicker = (page, label = false) => page.evaluate(async (label) => {
  const { createMicPicker } = await import('/shared/mic-picker.js');
  const { desktopMicSource } = await import('/mic-search.js');
  document.getElementById('room').replaceChildren();
  globalThis.__picks = [];
  globalThis.__picker = createMicPicker({ container: document.getElementById('room'), label, source: desktopMicSource,
    onPick: (m) => __picks.push(m) });
}, label);

const menu = (page) => page.evaluate(() => ({
  options: [...document.querySelectorAll('select option')].map((o) => [o.value, o.textContent]),
  value: __picker.value,
  label: document.querySelector('.orl-langdd-label').textContent,
  rows: document.querySelectorAll('.orl-langdd-opt').length,
}));

test('the microphone menu', async (t) => {
  const p = await openPage(PAGE);
  const { page } = p;
  const script = (answers, errors = {}) => page.evaluate(({ answers, errors }) => {
    for (const [k, v] of Object.entries(answers)) __fakeShell.answer(k, v);
    for (const [k, v] of Object.entries(errors)) __fakeShell.fail(k, v);
  }, { answers, errors });
  try {
    await makePicker(page, true);
    const built = await page.evaluate(() => ({
      caption: document.querySelector('.lv-micpick > .lv-miclabel')?.textContent,
      hidden: document.querySelector('.lv-miclabel')?.getAttribute('aria-hidden'),
      name: document.querySelector('.lv-micmenu select').getAttribute('aria-label'),
      nativeHidden: document.querySelector('select').hidden,
    }));
    assert.deepEqual(built, { caption: 'Microphone', hidden: 'true', name: 'Microphone', nativeHidden: true });

    const cases = [
      { name: 'no choice: Automatic named after the default', list: [BUILTIN, USB, HEADSET], choice: null,
        options: [['', 'Automatic (Built-in)'], [USB.id, 'USB Mic'], [HEADSET.id, 'Microphone 3']], value: '' },
      { name: 'a choice found by id', list: [BUILTIN, USB], choice: { id: USB.id, label: 'old name' },
        options: [['', 'Automatic (Built-in)'], [USB.id, 'USB Mic']], value: USB.id },
      { name: 'a choice found by its label under a new id', list: [BUILTIN, USB], choice: { id: 'pulse:gone', label: 'USB Mic' },
        options: [['', 'Automatic (Built-in)'], [USB.id, 'USB Mic']], value: USB.id },
      { name: 'the default chosen reads as Automatic', list: [BUILTIN, USB], choice: { id: BUILTIN.id, label: 'Built-in' },
        options: [['', 'Automatic (Built-in)'], [USB.id, 'USB Mic']], value: '' },
      { name: 'a choice not found while other labels exist reads as Automatic', list: [USB],
        choice: { id: 'pulse:gone', label: 'Gone' }, options: [['', 'Automatic'], [USB.id, 'USB Mic']], value: '' },
      { name: 'no record has a label: the saved choice is kept as an option', list: [{ ...HEADSET }],
        choice: { id: 'pulse:gone', label: 'Gone' },
        options: [['', 'Automatic'], [HEADSET.id, 'Microphone 1'], ['pulse:gone', 'Gone']], value: 'pulse:gone' },
      { name: 'the id in use wins over the choice', list: [BUILTIN, USB, HEADSET], choice: { id: USB.id, label: 'USB Mic' },
        inUse: HEADSET.id, options: [['', 'Automatic (Built-in)'], [USB.id, 'USB Mic'], [HEADSET.id, 'Microphone 3']],
        value: HEADSET.id },
      { name: 'a failed settings read counts as no choice', list: [BUILTIN, USB], error: { settings_get: 'broken' },
        options: [['', 'Automatic (Built-in)'], [USB.id, 'USB Mic']], value: '' },
    ];
    for (const c of cases) {
      await t.test(c.name, async () => {
        await makePicker(page);
        await page.evaluate(() => __fakeShell.answer('settings_get', {}));
        await script({ mic_list: c.list, ...(c.error ? {} : { settings_get: { mic: c.choice } }) }, c.error);
        await page.evaluate((inUse) => __picker.refresh(inUse), c.inUse ?? null);
        const got = await menu(page);
        assert.deepEqual(got.options, c.options);
        assert.equal(got.value, c.value);
        assert.equal(got.label, c.options.find(([v]) => v === c.value)[1], 'the button shows the selection');
        assert.equal(got.rows, c.options.length, 'the rows were rebuilt');
      });
    }

    await t.test('every refresh reads the list again', async () => {
      await makePicker(page);
      await script({ mic_list: [BUILTIN], settings_get: {} });
      await page.evaluate(() => __picker.refresh());
      await script({ mic_list: [BUILTIN, USB] });
      await page.evaluate(() => __picker.refresh());
      assert.deepEqual((await menu(page)).options, [['', 'Automatic (Built-in)'], [USB.id, 'USB Mic']]);
      const reads = await page.evaluate(() => __fakeShell.calls.filter((c) => c.command === 'mic_list').length);
      assert.ok(reads >= 2);
    });

    await t.test('a failed list fails the refresh', async () => {
      await makePicker(page);
      await script({}, { mic_list: 'no audio' });
      const failed = await page.evaluate(() => __picker.refresh().then(() => 'resolved', (e) => `rejected: ${e}`));
      assert.equal(failed, 'rejected: no audio');
    });

    await t.test('picking saves the choice and tells the page', async () => {
      await makePicker(page);
      await script({ mic_list: [BUILTIN, USB], settings_get: {}, settings_set: null });
      await page.evaluate(() => __picker.refresh());
      await page.evaluate(() => { __fakeShell.calls.length = 0; });
      await page.click('.orl-langdd-btn');
      await page.click('.orl-langdd-opt >> text=USB Mic');
      await page.click('.orl-langdd-btn');
      await page.click('.orl-langdd-opt >> text=Automatic (Built-in)');
      await page.waitForFunction(() => __fakeShell.calls.filter((c) => c.command === 'settings_set').length === 2);
      const got = await page.evaluate(() => ({
        sets: __fakeShell.calls.filter((c) => c.command === 'settings_set').map((c) => c.args),
        picks: __picks,
      }));
      assert.deepEqual(got, {
        sets: [{ patch: { mic: { id: USB.id, label: 'USB Mic' } } }, { patch: { mic: null } }],
        picks: [USB, null],
      });
    });

    await t.test('show and destroy', async () => {
      await makePicker(page);
      await script({ mic_list: [BUILTIN, USB], settings_get: {} });
      await page.evaluate(() => __picker.refresh());
      const got = await page.evaluate((ids) => {
        const label = () => document.querySelector('.orl-langdd-label').textContent;
        const seen = ids.map((id) => { __picker.show(id); return [__picker.value, label()]; });
        __picker.destroy();
        return { seen, left: document.getElementById('room').children.length };
      }, [USB.id, 'default', BUILTIN.id, 'pulse:unknown', null]);
      assert.deepEqual(got, { seen: [[USB.id, 'USB Mic'], ['', 'Automatic (Built-in)'], ['', 'Automatic (Built-in)'],
        ['', 'Automatic (Built-in)'], ['', 'Automatic (Built-in)']], left: 0 });
    });
    assert.deepEqual(p.errors, []);
  } finally {
    await p.close();
  }
});

test('the microphone search', async (t) => {
  const p = await openPage(PAGE, { bridge: { answers: { mic_find_start: null, mic_find_stop: null } } });
  const { page } = p;
  // Starts a search named `name` whose callbacks log into __heard.
  const start = (name, options = {}) => page.evaluate(async ({ name, options }) => {
    const { findMic } = await import('/mic-search.js');
    globalThis.__heard ??= [];
    globalThis.__searches ??= {};
    __searches[name] = findMic({
      ...options,
      onMics: (mics, current) => __heard.push([name, 'mics', mics.length, current]),
      onWave: (first, frame) => __heard.push([name, 'wave', first, frame]),
      onDone: (result) => __heard.push([name, 'done', result]),
    });
  }, { name, options });
  const emit = (event, payload) => page.evaluate(({ event, payload }) => __fakeShell.emit(event, payload), { event, payload });
  const finder = () => page.evaluate(() => {
    const calls = __fakeShell.calls.filter((c) => c.command?.startsWith('mic_find'));
    return calls.map((c) => (c.command === 'mic_find_start' ? [c.command, c.args] : [c.command]));
  });
  const heard = async () => {
    await page.evaluate(() => new Promise((resolve) => setTimeout(resolve, 0)));
    return page.evaluate(() => __heard.splice(0));
  };
  try {
    await t.test('a newer search takes the events over', async () => {
      await start('older', { currentId: 'pulse:usb' });
      await start('newer');
      await emit('micfind-mics', { mics: [{ id: 'a' }, { id: 'b' }], current: '' });
      await emit('micfind-wave', { wave: [128, 130] });
      await page.evaluate(() => __searches.older.stop());
      await emit('micfind-result', { status: 'found', id: 'b' });
      await emit('micfind-result', { status: 'same', id: 'a' });
      await emit('micfind-mics', { mics: [] });
      await page.evaluate(() => __searches.newer.stop());
      assert.deepEqual(await heard(), [
        ['newer', 'mics', 2, null],
        ['newer', 'wave', null, { wave: [128, 130] }],
        ['newer', 'done', { status: 'found', id: 'b' }],
      ]);
      // The older search's stop and the finished one's stop ask nothing of the back end.
      assert.deepEqual(await finder(), [
        ['mic_find_start', { current: 'pulse:usb', timeoutMs: 15000 }],
        ['mic_find_start', { current: null, timeoutMs: 15000 }],
      ]);
    });

    await t.test('stop ends the search and later events are ignored', async () => {
      await page.evaluate(() => { __fakeShell.calls.length = 0; });
      await start('stopped', { timeoutMs: 5000 });
      await page.evaluate(() => __searches.stopped.stop());
      await page.evaluate(() => __searches.stopped.stop());
      await emit('micfind-result', { status: 'found', id: 'a' });
      assert.deepEqual(await heard(), []);
      assert.deepEqual(await finder(), [['mic_find_start', { current: null, timeoutMs: 5000 }], ['mic_find_stop']]);
    });

    await t.test('a failed start ends the search with nothing found', async () => {
      await page.evaluate(() => __fakeShell.fail('mic_find_start', 'busy'));
      await start('refused');
      await page.waitForFunction(() => __heard.length > 0);
      assert.deepEqual(await heard(), [['refused', 'done', { status: 'none' }]]);
      await page.evaluate(() => __fakeShell.answer('mic_find_start', null));
    });

    await t.test('a missing result reads as nothing found', async () => {
      await start('bare');
      await emit('micfind-result', undefined);
      assert.deepEqual(await heard(), [['bare', 'done', { status: 'none' }]]);
    });

    await t.test('leaving the page stops the search', async () => {
      // A page of its own in a frame, whose log outlives it; removing the frame hides the page.
      await page.evaluate(async (src) => {
        const frame = document.createElement('iframe');
        const loaded = new Promise((resolve) => frame.addEventListener('load', resolve, { once: true }));
        frame.src = src;
        document.body.append(frame);
        await loaded;
      }, PAGE);
      const inner = page.frames().find((f) => f !== page.mainFrame());
      await inner.evaluate(async () => {
        const { findMic } = await import('/mic-search.js');
        window.dispatchEvent(new PageTransitionEvent('pagehide'));
        globalThis.__idleStops = __fakeShell.calls.filter((c) => c.kind === 'invoke').length;
        findMic({ onDone: () => __fakeShell.calls.push({ kind: 'heard' }) });
      });
      const calls = await page.evaluate(() => {
        const inner = document.querySelector('iframe').contentWindow;
        const { calls } = inner.__fakeShell;
        const idle = inner.__idleStops;
        const emit = inner.__fakeShell.emit;
        document.querySelector('iframe').remove();
        emit('micfind-result', { status: 'found', id: 'a' });
        return { idle, calls: calls.filter((c) => c.kind !== 'listen').map((c) => c.command || c.kind) };
      });
      assert.deepEqual(calls, { idle: 0, calls: ['mic_find_start', 'mic_find_stop'] });
    });

    await t.test('the finder events are listened to once for the page', async () => {
      const counts = await page.evaluate(() =>
        ['micfind-mics', 'micfind-wave', 'micfind-result'].map((name) => __fakeShell.listenerCount(name)));
      assert.deepEqual(counts, [1, 1, 1]);
    });
    assert.deepEqual(p.errors, []);
  } finally {
    await p.close();
  }
});
