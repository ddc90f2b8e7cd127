import { test, beforeEach } from 'node:test';
import assert from 'node:assert/strict';

// A stand-in for the shell's page-side interface, installed before the module
// loads, since the module listens to the finder's events once at load.
const calls = [];
const listeners = new Map();
let pagehide = null;
let failNext = new Set();
globalThis.orlShell = {
  invoke(command, args) {
    calls.push([command, args]);
    if (failNext.has(command)) {
      failNext.delete(command);
      return Promise.reject(new Error(`${command} failed`));
    }
    if (command === 'mic_list') return Promise.resolve(answers.mic_list);
    if (command === 'settings_get') return Promise.resolve(answers.settings_get);
    return Promise.resolve(null);
  },
  event: {
    listen(name, handler) {
      listeners.set(name, handler);
      return Promise.resolve(() => {});
    },
  },
};
globalThis.addEventListener = (name, handler) => {
  if (name === 'pagehide') pagehide = handler;
};
const answers = {};
const emit = (name, payload) => listeners.get(name)({ event: name, payload });
const settle = () => new Promise((resolve) => setImmediate(resolve));

const { findMic, desktopMicSource } = await import('../../../ui/mic-search.js');

beforeEach(() => {
  calls.length = 0;
  failNext = new Set();
});

function recorder() {
  const got = { waves: [], mics: [], done: [] };
  return {
    got,
    onWave: (...args) => got.waves.push(args),
    onMics: (...args) => got.mics.push(args),
    onDone: (result) => got.done.push(result),
  };
}

test('the module listens to the three finder events and to pagehide', () => {
  assert.deepEqual([...listeners.keys()].sort(), ['micfind-mics', 'micfind-result', 'micfind-wave']);
  assert.equal(typeof pagehide, 'function');
});

test('a search starts the finder and gets its events until the result', async () => {
  const r = recorder();
  findMic({ currentId: 'pulse:usb', ...r });
  assert.deepEqual(calls, [['mic_find_start', { current: 'pulse:usb', timeoutMs: 15000 }]]);
  emit('micfind-mics', { mics: [{ id: 'a' }], current: '' });
  emit('micfind-mics', { current: 'a' });
  emit('micfind-wave', [128, 129]);
  emit('micfind-result', { status: 'found', id: 'a' });
  emit('micfind-result', { status: 'same', id: 'b' });
  emit('micfind-wave', [1, 2]);
  assert.deepEqual(r.got.mics, [[[{ id: 'a' }], null], [[], 'a']]);
  assert.deepEqual(r.got.waves, [[null, [128, 129]]]);
  assert.deepEqual(r.got.done, [{ status: 'found', id: 'a' }]);
});

test('a newer search supersedes the older one', () => {
  const first = recorder();
  const second = recorder();
  findMic({ timeoutMs: 500, ...first });
  findMic(second);
  emit('micfind-wave', [128]);
  emit('micfind-result', { status: 'none' });
  assert.deepEqual(first.got, { waves: [], mics: [], done: [] });
  assert.deepEqual(second.got.done, [{ status: 'none' }]);
  assert.deepEqual(calls[0], ['mic_find_start', { current: null, timeoutMs: 500 }]);
});

test('a result without payload reads as none; a throwing callback does not break later events', () => {
  const r = recorder();
  findMic({ ...r, onWave: () => { throw new Error('page bug'); } });
  assert.doesNotThrow(() => emit('micfind-wave', [1]));
  emit('micfind-result', undefined);
  assert.deepEqual(r.got.done, [{ status: 'none' }]);
});

test('a failed start ends the search with none, unless a newer one took over', async () => {
  const r = recorder();
  failNext.add('mic_find_start');
  findMic(r);
  await settle();
  assert.deepEqual(r.got.done, [{ status: 'none' }]);

  const old = recorder();
  const fresh = recorder();
  failNext.add('mic_find_start');
  findMic(old);
  findMic(fresh);
  await settle();
  assert.deepEqual(old.got.done, []);
  assert.deepEqual(fresh.got.done, []);
  emit('micfind-result', { status: 'same', id: 'x' });
  assert.deepEqual(fresh.got.done, [{ status: 'same', id: 'x' }]);
});

test('stop and pagehide stop the finder once, and later results are ignored', () => {
  const r = recorder();
  const search = findMic(r);
  search.stop();
  search.stop();
  emit('micfind-result', { status: 'found', id: 'a' });
  assert.deepEqual(calls.map(([c]) => c), ['mic_find_start', 'mic_find_stop']);
  assert.deepEqual(r.got.done, []);

  calls.length = 0;
  const s = recorder();
  const older = findMic(r);
  findMic(s);
  older.stop();
  assert.deepEqual(calls.map(([c]) => c), ['mic_find_start', 'mic_find_start'], 'a superseded search does not stop the newer one');
  pagehide();
  pagehide();
  emit('micfind-result', { status: 'found', id: 'a' });
  assert.deepEqual(calls.map(([c]) => c), ['mic_find_start', 'mic_find_start', 'mic_find_stop']);
  assert.deepEqual(s.got.done, []);
});

test('desktopMicSource reads and writes the choice through the back end', async () => {
  answers.mic_list = undefined;
  assert.deepEqual(await desktopMicSource.list(), []);
  answers.mic_list = [{ id: 'a', label: 'A', isDefault: true }];
  assert.deepEqual(await desktopMicSource.list(), answers.mic_list);
  failNext.add('mic_list');
  await assert.rejects(desktopMicSource.list());

  const choices = [
    [{ mic: { id: 'a', label: 'A' } }, { id: 'a', label: 'A' }],
    [{ mic: { id: '', label: 'A' } }, null],
    [{ mic: null }, null],
    [null, null],
  ];
  for (const [settings, want] of choices) {
    answers.settings_get = settings;
    assert.deepEqual(await desktopMicSource.getChoice(), want, JSON.stringify(settings));
  }
  failNext.add('settings_get');
  assert.equal(await desktopMicSource.getChoice(), null);

  calls.length = 0;
  await desktopMicSource.setChoice({ id: 'a' });
  await desktopMicSource.setChoice(null);
  failNext.add('settings_set');
  await desktopMicSource.setChoice({ id: 'b', label: 'B' });
  assert.deepEqual(calls, [
    ['settings_set', { patch: { mic: { id: 'a', label: '' } } }],
    ['settings_set', { patch: { mic: null } }],
    ['settings_set', { patch: { mic: { id: 'b', label: 'B' } } }],
  ]);
  assert.equal(desktopMicSource.watch, null);
});
