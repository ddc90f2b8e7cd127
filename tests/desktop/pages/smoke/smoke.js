// Translates the page with the program's own catalogue and scripts, then
// tells the test what came out.
(() => {
  orlI18n.apply();
  orlReveal();
  window.addEventListener('load', () => setTimeout(() => {
    const close = document.getElementById('win-close');
    orlShell.invoke('report', {
      lang: document.documentElement.lang,
      title: document.title,
      ready: document.getElementById('ready').textContent,
      placeholder: document.getElementById('field').getAttribute('placeholder'),
      closeLabel: close ? close.title : null,
      catalogue: Boolean(globalThis.ORL_I18N_DATA),
      inlineRan: globalThis.inlineRan === true,
      violations: globalThis.violations,
    });
  }, 0));
})();
