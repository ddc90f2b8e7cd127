// Stand-in for the settings page: shows which section was asked for and
// follows the back end's requests to go elsewhere.
(() => {
  const shell = globalThis.orlShell;
  if (globalThis.orlI18n) globalThis.orlI18n.apply();
  const show = () => {
    document.getElementById('page').textContent = decodeURIComponent(location.hash.slice(1)) || 'account';
  };
  show();
  window.addEventListener('hashchange', show);
  if (globalThis.orlReveal) globalThis.orlReveal();
  if (!shell) return;
  shell.event.listen('navigate', (event) => {
    location.hash = String(event.payload);
  });
  // One setting, read and changed through the back end, until the real page lands.
  const sounds = document.getElementById('sounds');
  const load = () => shell.invoke('settings_get').then((settings) => {
    sounds.checked = settings.sounds === true;
    sounds.disabled = false;
  }, () => {});
  sounds.addEventListener('change', () => {
    shell.invoke('settings_set', { patch: { sounds: sounds.checked } }).then(
      (settings) => { sounds.checked = settings.sounds === true; }, load);
  });
  shell.event.listen('settings-changed', load);
  load();
  document.getElementById('win-close').addEventListener('click', () => {
    shell.window.close().catch(() => {});
  });
  document.addEventListener('mousedown', (event) => {
    if (event.button === 0 && event.target === document.body) shell.window.startDragging().catch(() => {});
  });
})();
