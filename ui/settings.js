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
  document.getElementById('win-close').addEventListener('click', () => {
    shell.window.close().catch(() => {});
  });
  document.addEventListener('mousedown', (event) => {
    if (event.button === 0 && event.target === document.body) shell.window.startDragging().catch(() => {});
  });
})();
