// The Microphone section: its state, the microphone menu and the test.

import { invoke, listen, t } from './settings-store.js';
import { desktopMicSource, findMic, ROUND_GAP_MS } from './mic-search.js';
import { foundChoice } from './shared/mic-finder.js';
import { createMicPicker } from './shared/mic-picker.js';
import { createTrace } from './shared/wave-trace.js';

// A test listens for at most this long, one finder round after another.
export const TEST_LIMIT_MS = 120000;

const badge = document.getElementById('mic-badge');
const line = document.getElementById('mic-line');
const dot = document.getElementById('microphone-dot');
const problemCard = document.getElementById('mic-problem');
const problemTitle = document.getElementById('mic-problem-title');
const problemText = document.getElementById('mic-problem-text');
const control = document.getElementById('mic-control');
const meter = document.getElementById('mic-meter');
const tracePath = document.getElementById('mic-trace');
const result = document.getElementById('mic-result');
const testButton = document.getElementById('mic-test');

const trace = createTrace({ smooth: true });

// Texts are set through their catalogue key, so that the page translating
// itself again keeps what is shown now.
const say = (element, key) => {
  element.dataset.i18n = key;
  element.textContent = t(key);
};

const setResult = (key, tone) => {
  if (key) say(result, key);
  else {
    delete result.dataset.i18n;
    result.textContent = '';
  }
  if (tone) result.dataset.tone = tone;
  else delete result.dataset.tone;
};

// --- State --------------------------------------------------------------------

const drawState = (info) => {
  if (!info || typeof info !== 'object') {
    badge.dataset.state = 'unknown';
    say(badge, 'settings.mic.status.unknown');
    return;
  }
  const found = info.found === true;
  badge.dataset.state = found ? 'granted' : 'denied';
  say(badge, found ? 'desktop.mic.statusReady' : 'desktop.mic.statusNotFound');
  say(line, found ? 'settings.mic.choiceText' : 'desktop.mic.rowNone');
  const problem = info.problem && typeof info.problem === 'object' ? info.problem : null;
  dot.hidden = found && !problem;
  problemTitle.textContent = problem ? String(problem.title ?? '') : '';
  problemText.textContent = problem ? String(problem.text ?? '') : '';
  problemCard.hidden = !problem;
};

let picker = null;
const menu = () => {
  if (!picker) picker = createMicPicker({ container: control, source: desktopMicSource, onPick: () => runTest() });
  return picker;
};
const refreshMenu = (inUseId = null) => {
  try {
    return menu().refresh(inUseId).catch(() => {});
  } catch {
    return Promise.resolve();
  }
};

let testAsked = false;
let loads = 0;

// Loads the microphone's state into the section and the menu's dot.
export const loadMic = async () => {
  const load = ++loads;
  let info = null;
  try {
    info = await invoke('mic_info');
  } catch {
    info = null;
  }
  // An older load answering late does not draw over a newer one.
  if (load === loads) drawState(info);
  await refreshMenu();
  if (testAsked && !testing) {
    testAsked = false;
    runTest();
  }
};

// The next load of the section runs a test at once.
export const askMicTest = () => {
  testAsked = true;
};

// --- The test ----------------------------------------------------------------------

// Raised by every start and stop: answers of an older test see a different
// token and are dropped.
let token = 0;
let search = null;
let testing = false;

const endTest = () => {
  testing = false;
  search = null;
  meter.hidden = true;
  testButton.disabled = false;
  say(testButton, 'settings.mic.test');
};

const halt = () => {
  token += 1;
  const finder = search;
  endTest();
  if (finder) finder.stop();
};

// Stops a running test and clears its result text.
export const stopMicTest = () => {
  halt();
  setResult(null);
};

const storeFound = async (id) => {
  await desktopMicSource.setChoice(foundChoice(id, picker && picker.mics));
  await refreshMenu();
};

const round = (mine, started) => {
  const roundStarted = Date.now();
  search = findMic({
    onMics: (mics, current) => {
      if (mine === token) refreshMenu(current);
    },
    onWave: (_, frame) => {
      if (mine === token) tracePath.setAttribute('d', trace.draw(frame));
    },
    onDone: async (answer) => {
      if (mine !== token) return;
      const status = answer && answer.status;
      if (status === 'found' || status === 'same') {
        endTest();
        if (status === 'found') await storeFound(answer.id);
        if (mine !== token) return;
        setResult(status === 'found' ? 'settings.mic.testFound' : 'settings.mic.testOk', 'ok');
        // A microphone that hears the person clears an old problem note.
        loadMic().catch(() => {});
        return;
      }
      setResult('settings.mic.testNone', 'none');
      if (Date.now() - started >= TEST_LIMIT_MS) {
        endTest();
        return;
      }
      const wait = Math.max(0, roundStarted + ROUND_GAP_MS - Date.now());
      if (!wait) {
        round(mine, started);
        return;
      }
      search = null;
      setTimeout(() => {
        if (mine === token) round(mine, started);
      }, wait);
    },
  });
};

const runTest = async () => {
  halt();
  const mine = token;
  const started = Date.now();
  testing = true;
  tracePath.setAttribute('d', trace.reset());
  meter.hidden = false;
  testButton.disabled = true;
  say(testButton, 'settings.mic.testingButton');
  setResult('settings.mic.testing');
  await refreshMenu();
  if (mine !== token) return;
  round(mine, started);
};

testButton.addEventListener('click', () => {
  runTest();
});

listen('mic-problem', () => {
  loadMic().catch(() => {});
});

// The test never listens while the window is out of sight.
document.addEventListener('visibilitychange', () => {
  if (document.visibilityState === 'hidden') stopMicTest();
});
