// The microphone menu: Automatic first, then every device that is not the
// system's default, built on the shared custom dropdown.

import { enhanceLangSelect } from './dictation-lang-dropdown.js';
import { DEFAULT_ID, matchMic } from './mic-finder.js';
import { text } from './text.js';

// The options of the menu as [value, text] pairs, the value to select, and
// the list as the menu knows it (a saved choice the system does not name any
// more is added when nothing else could stand for it).
export function micMenuModel(list, choice, inUseId = null) {
  const mics = Array.isArray(list) ? list.slice() : [];
  const def = mics.find((m) => m && m.isDefault);
  const options = [[
    '',
    def && def.label
      ? text('mic.automaticNamed', 'Automatic ({name})', { name: def.label })
      : text('mic.automatic', 'Automatic'),
  ]];
  mics.forEach((m, index) => {
    if (m.isDefault) return;
    options.push([m.id, m.label || text('mic.unnamed', 'Microphone {n}', { n: index + 1 })]);
  });
  const chosen = choice ? matchMic(choice, mics) : null;
  let value;
  if (choice && !chosen && !mics.some((m) => m.label) && choice.label) {
    options.push([choice.id, choice.label]);
    mics.push({ id: choice.id, label: choice.label, isDefault: false });
    value = choice.id;
  } else {
    value = menuValue(mics, inUseId !== null ? inUseId : chosen ? chosen.id : null);
  }
  return { options, value, mics };
}

// Automatic stands for no id, the default's id and ids the list does not hold.
export function menuValue(mics, id) {
  if (!id || id === DEFAULT_ID) return '';
  const m = mics.find((r) => r.id === id);
  if (!m || m.isDefault) return '';
  return id;
}

export function createMicPicker({ container, onPick, label = false, source } = {}) {
  const row = document.createElement('div');
  row.className = 'lv-micpick';
  if (label) {
    const caption = document.createElement('span');
    caption.className = 'lv-miclabel';
    caption.setAttribute('aria-hidden', 'true');
    caption.textContent = text('mic.menuLabel', 'Microphone');
    row.append(caption);
  }
  const menu = document.createElement('div');
  menu.className = 'lv-micmenu';
  const select = document.createElement('select');
  select.setAttribute('aria-label', text('mic.menuLabel', 'Microphone'));
  menu.append(select);
  row.append(menu);
  container.append(row);
  enhanceLangSelect(select, { storageKey: null });

  let mics = [];

  async function refresh(inUseId = null) {
    const [list, choice] = await Promise.all([source.list(), source.getChoice()]);
    const model = micMenuModel(list, choice, inUseId);
    mics = model.mics;
    select.replaceChildren(...model.options.map(([value, caption]) => {
      const option = document.createElement('option');
      option.value = value;
      option.textContent = caption;
      return option;
    }));
    select.value = model.value;
    select.dispatchEvent(new Event('orl-rebuild'));
    return mics;
  }

  select.addEventListener('change', () => {
    const m = select.value === '' ? undefined : mics.find((r) => r.id === select.value);
    const keep = m && !m.isDefault ? { id: m.id, label: m.label } : null;
    Promise.resolve(source.setChoice(keep)).catch(() => {});
    if (typeof onPick === 'function') onPick(m || null);
  });

  let unwatch = null;
  if (typeof source.watch === 'function') {
    unwatch = source.watch(() => {
      refresh(select.value || null).catch(() => {});
    });
  }

  return {
    el: row,
    refresh,
    get mics() { return mics; },
    get value() { return select.value; },
    show(id) {
      select.value = menuValue(mics, id);
      select.dispatchEvent(new Event('orl-refresh'));
    },
    destroy() {
      if (typeof unwatch === 'function') unwatch();
      unwatch = null;
      row.remove();
    },
  };
}
