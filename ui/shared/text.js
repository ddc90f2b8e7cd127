// The components' texts: the page's translation (orlI18n from i18n.js) when
// it holds one, else the English text with its placeholders filled. The
// English stands in where no catalogue is loaded, as under node's tests.
export function text(key, english, args = {}) {
  const i18n = globalThis.orlI18n;
  if (i18n && typeof i18n.t === 'function') {
    const s = i18n.t(key, args);
    if (s) return s;
  }
  return english.replace(/\{(\w+)\}/g, (m, name) => (Object.hasOwn(args, name) ? String(args[name]) : m));
}
