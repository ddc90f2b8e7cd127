// A list control that always opens downward. The native list stays the holder
// of the value: a pick sets it and sends it a change event, so the page's own
// change handler runs unchanged.

import { text } from './text.js';

let instances = 0;

// The panel's height: the room under the button, but never below 96 px (it
// then scrolls inside) and never above 280 px.
export function panelMaxHeight(innerHeight, buttonBottom) {
  const room = Math.floor(innerHeight - buttonBottom - 14);
  return Math.max(96, Math.min(room, 280));
}

function accessibleName(select) {
  const labelled = select.getAttribute('aria-label');
  if (labelled) return labelled;
  const ids = (select.getAttribute('aria-labelledby') || '').split(/\s+/).filter(Boolean);
  const fromIds = ids.map((id) => document.getElementById(id)?.textContent.trim() || '').filter(Boolean).join(' ');
  if (fromIds) return fromIds;
  const fromLabels = Array.from(select.labels || []).map((l) => l.textContent.trim()).filter(Boolean).join(' ');
  if (fromLabels) return fromLabels;
  return text('setup.lang.selectLabel', 'Dictation language');
}

export function enhanceLangSelect(select, { storageKey } = {}) {
  if (!select || select.dataset.orlEnhanced === '1') return;
  select.dataset.orlEnhanced = '1';
  const closesOutside = storageKey !== null;
  const id = `orl-langdd-${instances++}`;
  let optCounter = 0;
  let rows = [];
  let activeIndex = -1;
  let open = false;

  const root = document.createElement('div');
  root.className = 'orl-langdd';
  const button = document.createElement('button');
  button.type = 'button';
  button.className = 'orl-langdd-btn';
  button.setAttribute('aria-haspopup', 'listbox');
  button.setAttribute('aria-expanded', 'false');
  button.setAttribute('aria-controls', `${id}-panel`);
  const label = document.createElement('span');
  label.className = 'orl-langdd-label';
  const caret = document.createElement('span');
  caret.className = 'orl-langdd-caret';
  caret.setAttribute('aria-hidden', 'true');
  caret.textContent = '\u25BE';
  button.append(label, caret);
  const panel = document.createElement('div');
  panel.className = 'orl-langdd-panel';
  panel.id = `${id}-panel`;
  panel.setAttribute('role', 'listbox');
  panel.setAttribute('aria-label', accessibleName(select));
  panel.hidden = true;
  root.append(button, panel);

  function buildRows() {
    panel.replaceChildren();
    rows = Array.from(select.options).map((option, index) => {
      const row = document.createElement('div');
      row.className = 'orl-langdd-opt';
      row.id = `${id}-opt-${optCounter++}`;
      row.setAttribute('role', 'option');
      row.dataset.value = option.value;
      row.textContent = option.textContent;
      row.addEventListener('click', () => pick(index));
      row.addEventListener('mousemove', () => { if (activeIndex !== index) setActive(index); });
      panel.append(row);
      return row;
    });
  }

  function selectedIndex() {
    return rows.findIndex((row) => row.dataset.value === select.value);
  }

  function update() {
    const option = Array.from(select.options).find((o) => o.value === select.value);
    label.textContent = option ? option.textContent : select.value;
    rows.forEach((row) => {
      const selected = row.dataset.value === select.value;
      row.classList.toggle('is-selected', selected);
      row.setAttribute('aria-selected', selected ? 'true' : 'false');
    });
  }

  function setActive(index) {
    rows.forEach((row) => row.classList.remove('is-active'));
    activeIndex = index;
    const row = rows[index];
    if (!row) {
      activeIndex = -1;
      button.removeAttribute('aria-activedescendant');
      return;
    }
    row.classList.add('is-active');
    button.setAttribute('aria-activedescendant', row.id);
    if (typeof row.scrollIntoView === 'function') row.scrollIntoView({ block: 'nearest' });
  }

  function openPanel() {
    if (open) return;
    const max = panelMaxHeight(window.innerHeight, button.getBoundingClientRect().bottom);
    panel.style.maxHeight = `${max}px`;
    panel.hidden = false;
    open = true;
    root.classList.add('is-open');
    button.setAttribute('aria-expanded', 'true');
    const selected = selectedIndex();
    setActive(selected >= 0 ? selected : 0);
  }

  function closePanel() {
    if (!open) return;
    panel.hidden = true;
    open = false;
    root.classList.remove('is-open');
    button.setAttribute('aria-expanded', 'false');
    setActive(-1);
  }

  function pick(index) {
    const row = rows[index];
    if (!row) return;
    select.value = row.dataset.value;
    select.dispatchEvent(new Event('change', { bubbles: true }));
    update();
    closePanel();
    button.focus();
  }

  // The next row after the active one, wrapping round, whose text starts
  // with the letter.
  function jumpToLetter(letter) {
    const n = rows.length;
    for (let step = 1; step <= n; step++) {
      const index = (((activeIndex < 0 ? -1 : activeIndex) + step) % n + n) % n;
      if (rows[index].textContent.trim().toLowerCase().startsWith(letter)) {
        setActive(index);
        return;
      }
    }
  }

  button.addEventListener('click', () => (open ? closePanel() : openPanel()));
  button.addEventListener('keydown', (event) => {
    const key = event.key;
    if (!open) {
      if (key === 'ArrowDown' || key === 'ArrowUp' || key === 'Enter' || key === ' ') {
        event.preventDefault();
        openPanel();
      }
      return;
    }
    if (key === 'Escape') {
      event.preventDefault();
      closePanel();
      button.focus();
    } else if (key === 'ArrowDown') {
      event.preventDefault();
      setActive(Math.min(activeIndex + 1, rows.length - 1));
    } else if (key === 'ArrowUp') {
      event.preventDefault();
      setActive(Math.max(activeIndex - 1, 0));
    } else if (key === 'Home') {
      event.preventDefault();
      setActive(0);
    } else if (key === 'End') {
      event.preventDefault();
      setActive(rows.length - 1);
    } else if (key === 'Enter') {
      event.preventDefault();
      pick(activeIndex);
    } else if (key === ' ') {
      // Would click the button and close the panel.
      event.preventDefault();
    } else if (/^[a-z]$/i.test(key) && !event.ctrlKey && !event.metaKey && !event.altKey) {
      event.preventDefault();
      jumpToLetter(key.toLowerCase());
    }
  });

  if (closesOutside) {
    document.addEventListener('pointerdown', (event) => {
      if (open && !root.contains(event.target)) closePanel();
    }, true);
    window.addEventListener('blur', closePanel);
  }

  select.addEventListener('orl-refresh', update);
  select.addEventListener('orl-rebuild', () => {
    closePanel();
    buildRows();
    update();
  });

  buildRows();
  select.after(root);
  select.hidden = true;
  update();
}
