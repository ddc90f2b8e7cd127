// What every part of the settings page shares: the bridge to the back end and
// the page's copy of the settings record, which is always the last record the
// back end answered. The sections render from it and change it only through
// `saveSettings`, so a refused change never shows as made.

const shell = () => globalThis.orlShell || null;

export const invoke = (command, args) => {
  const target = shell();
  if (!target) return Promise.reject(new Error('no back end'));
  try {
    return Promise.resolve(args === undefined ? target.invoke(command) : target.invoke(command, args));
  } catch (error) {
    return Promise.reject(error);
  }
};

export const listen = (name, handler) => {
  const target = shell();
  if (!target || !target.event) return;
  try {
    Promise.resolve(target.event.listen(name, handler)).catch(() => {});
  } catch {
    // without events the page still works from its own controls
  }
};

// Translated text; the key itself when the catalogue is missing.
export const t = (key, values) => {
  const i18n = globalThis.orlI18n;
  return i18n ? i18n.t(key, values) : key;
};

// Fills `element` with the text of `key`; elements among `values` stand in
// for their placeholders.
export const fill = (element, key, values) => {
  const i18n = globalThis.orlI18n;
  if (i18n) i18n.fill(element, key, values);
  else element.textContent = t(key);
};

// The message a failed command gives the person: the back end's own text.
export const errorText = (error) => {
  if (error && typeof error === 'object' && 'message' in error) return String(error.message);
  return String(error ?? '');
};

// The sign-in provider's picture domain: the only host family the pages'
// security policy lets pictures come from.
const PICTURE_DOMAIN = 'googleusercontent.com';

// The account picture's address when a page may show it: https on the
// provider's picture domain or a host under it, asked for at the size that
// stays sharp on high-resolution screens; otherwise null.
export const pictureAddress = (address) => {
  if (typeof address !== 'string') return null;
  const match = /^https:\/\/([A-Za-z0-9.-]+)\//i.exec(address);
  if (!match) return null;
  const host = match[1].toLowerCase();
  if (host !== PICTURE_DOMAIN && !host.endsWith(`.${PICTURE_DOMAIN}`)) return null;
  return address.replace(/=s\d+(-c)?$/, '=s256-c');
};

let record = null;
const renderers = [];

export const currentSettings = () => record;

// A section that shows part of the record asks to be drawn on every load.
export const onSettingsLoaded = (render) => {
  renderers.push(render);
};

const keep = (answer) => {
  if (answer && typeof answer === 'object') record = answer;
  return record;
};

export const loadSettings = () => invoke('settings_get').then((answer) => {
  keep(answer);
  for (const render of renderers) {
    try {
      render(record);
    } catch {
      // one section failing to draw leaves the others drawn
    }
  }
  return record;
});

// Sends only the changed keys; the answer is the whole record after the change.
export const saveSettings = (patch) => invoke('settings_set', { patch }).then(keep);
