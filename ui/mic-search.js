// The desktop's microphone source for the menu, and the page side of the
// back end's microphone finder.

const shell = () => globalThis.orlShell;

function invoke(command, args = {}) {
  const s = shell();
  if (!s || typeof s.invoke !== 'function') return Promise.reject(new Error('no shell'));
  return s.invoke(command, args);
}

export const desktopMicSource = Object.freeze({
  async list() {
    const mics = await invoke('mic_list');
    return Array.isArray(mics) ? mics : [];
  },
  async getChoice() {
    try {
      const settings = await invoke('settings_get');
      const mic = settings && settings.mic;
      return mic && typeof mic.id === 'string' && mic.id !== '' ? mic : null;
    } catch {
      return null;
    }
  },
  async setChoice(choice) {
    const mic = choice && choice.id ? { id: choice.id, label: choice.label || '' } : null;
    try {
      await invoke('settings_set', { patch: { mic } });
    } catch {
      // The menu already shows the pick; the next refresh shows what was kept.
    }
  },
  // The back end sends no device-change event: the list is read again on
  // every refresh and every search.
  watch: null,
});

// Rounds of a search that goes on until something is heard start at least
// this far apart: a finder that cannot start fails at once, and a page must
// not spin against the back end.
export const ROUND_GAP_MS = 1000;

// The one search of this page that receives the finder's events.
let active = null;

function safely(fn, ...args) {
  try {
    if (typeof fn === 'function') fn(...args);
  } catch {
    // A page callback's failure must not stop later events.
  }
}

function stopActive() {
  if (!active) return;
  active = null;
  invoke('mic_find_stop').catch(() => {});
}

function listenOnce() {
  const s = shell();
  if (!s || !s.event || typeof s.event.listen !== 'function') return;
  const listen = (name, handler) => {
    Promise.resolve(s.event.listen(name, handler)).catch(() => {});
  };
  listen('micfind-mics', (event) => {
    const p = (event && event.payload) || {};
    if (!active) return;
    const mics = Array.isArray(p.mics) ? p.mics : [];
    const current = typeof p.current === 'string' && p.current !== '' ? p.current : null;
    safely(active.onMics, mics, current);
  });
  listen('micfind-wave', (event) => {
    if (!active) return;
    safely(active.onWave, null, event ? event.payload : undefined);
  });
  listen('micfind-result', (event) => {
    if (!active) return;
    const done = active;
    active = null;
    const result = event && event.payload ? event.payload : { status: 'none' };
    safely(done.onDone, result);
  });
  if (typeof globalThis.addEventListener === 'function') {
    globalThis.addEventListener('pagehide', stopActive);
  }
}

listenOnce();

export function findMic({ currentId = null, timeoutMs = 15000, onWave, onDone, onMics } = {}) {
  // A newer search takes the events over; the back end's start stops the
  // older finder itself.
  const search = { onWave, onDone, onMics };
  active = search;
  invoke('mic_find_start', { current: currentId, timeoutMs }).catch(() => {
    if (active !== search) return;
    active = null;
    safely(onDone, { status: 'none' });
  });
  return {
    stop() {
      if (active === search) stopActive();
    },
  };
}
