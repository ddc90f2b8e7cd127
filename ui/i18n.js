// The pages' translation: picks the interface language, looks texts up in
// the catalogue that i18n-data.js sets, fills placeholders and fills the
// marked elements of a page. A plain script; loaded once per page after
// i18n-data.js and before frame.js.
(() => {
  if (globalThis.orlI18n) return;

  const PLACEHOLDER = /\{([A-Za-z0-9_]+)\}/g;

  const data = globalThis.ORL_I18N_DATA || { languages: [], catalogs: { en: {} } };
  const languages = Array.isArray(data.languages) ? data.languages.filter((l) => l && typeof l.code === 'string') : [];
  const catalogs = data.catalogs && typeof data.catalogs === 'object' ? data.catalogs : {};
  const codes = languages.map((l) => l.code);

  const preferredTags = () => {
    if (typeof globalThis.ORL_UI_LANG === 'string' && globalThis.ORL_UI_LANG) return [globalThis.ORL_UI_LANG];
    const nav = globalThis.navigator || {};
    if (Array.isArray(nav.languages) && nav.languages.length) return [...nav.languages];
    return nav.language ? [nav.language] : [];
  };

  const pick = (tags) => {
    const has = (code) => codes.includes(code);
    for (const raw of tags) {
      if (typeof raw !== 'string') continue;
      const tag = raw.split('.')[0].replace('_', '-');
      if (!tag || tag === 'C' || tag === 'POSIX') continue;
      const exact = codes.find((code) => code.toLowerCase() === tag.toLowerCase());
      if (exact) return exact;
      const base = tag.split('-')[0].toLowerCase();
      const regional = tag.includes('-');
      if (base === 'es' && regional && tag.toLowerCase() !== 'es-es' && has('es-419')) return 'es-419';
      if (base === 'pt' && has('pt-BR') && has('pt-PT')) return regional ? 'pt-PT' : 'pt-BR';
      if (has(base)) return base;
      if (base === 'en') return 'en';
    }
    return 'en';
  };

  const picked = pick(preferredTags());
  const chain = [picked];
  const variantOf = languages.find((l) => l.code === picked)?.variantOf;
  if (typeof variantOf === 'string' && !chain.includes(variantOf)) chain.push(variantOf);
  if (!chain.includes('en')) chain.push('en');

  // The first non-empty text along the chain, else the empty text.
  const lookup = (stored) => {
    for (const code of chain) {
      const texts = catalogs[code];
      const text = texts && Object.prototype.hasOwnProperty.call(texts, stored) ? texts[stored] : undefined;
      if (typeof text === 'string' && text) return text;
    }
    return '';
  };

  const lang = lookup('meta_locale') || 'en';

  const formatNumber = (n) => {
    try {
      return new Intl.NumberFormat(lang).format(n);
    } catch {
      return String(n);
    }
  };

  const pluralCategory = (n) => {
    try {
      return new Intl.PluralRules(lang).select(n);
    } catch {
      return 'other';
    }
  };

  const t = (key, args = {}) => {
    const given = args && typeof args === 'object' ? args : {};
    let stored = String(key).replaceAll('.', '_');
    const count = given.count;
    const counted = typeof count === 'number';
    if (counted) {
      const form = `${stored}__${pluralCategory(count)}`;
      stored = lookup(form) ? form : `${stored}__other`;
    }
    const text = lookup(stored);
    if (!text) {
      console.error(`Orlavine interface text: no string for "${key}"`);
      return '';
    }
    return text.replace(PLACEHOLDER, (whole, name) => {
      if (name === 'count' && counted) return formatNumber(count);
      if (Object.prototype.hasOwnProperty.call(given, name) && given[name] !== undefined) return String(given[name]);
      return whole;
    });
  };

  // Nodes may come from another frame of the window (the setup layer), where
  // `instanceof Node` does not hold.
  const isNode = (value) => value !== null && typeof value === 'object' && typeof value.nodeType === 'number';

  const fill = (element, key, args = {}) => {
    const slots = new Map();
    const textArgs = {};
    for (const [name, value] of Object.entries(args && typeof args === 'object' ? args : {})) {
      if (isNode(value)) slots.set(name, value);
      else textArgs[name] = value;
    }
    const text = t(key, textArgs);
    for (const child of [...element.children]) {
      if (!child.hasAttribute('data-i18n-slot')) continue;
      const name = child.getAttribute('data-i18n-slot');
      if (!slots.has(name)) slots.set(name, child);
    }
    if (!slots.size) {
      element.textContent = text;
      return;
    }
    const doc = element.ownerDocument;
    const nodes = [];
    let pending = '';
    let at = 0;
    for (const match of text.matchAll(PLACEHOLDER)) {
      pending += text.slice(at, match.index);
      at = match.index + match[0].length;
      const slot = slots.get(match[1]);
      if (!slot) {
        pending += match[0];
        continue;
      }
      if (pending) nodes.push(doc.createTextNode(pending));
      pending = '';
      nodes.push(slot);
    }
    pending += text.slice(at);
    if (pending) nodes.push(doc.createTextNode(pending));
    element.replaceChildren(...nodes);
  };

  const within = (root, selector) => {
    const found = [...root.querySelectorAll(selector)];
    if (root.nodeType === 1 && root.matches(selector)) found.unshift(root);
    return found;
  };

  const apply = (root = document) => {
    const scope = root || document;
    // Taken before filling: a parent moves its slot children, which are then
    // filled with their own keys.
    for (const element of within(scope, '[data-i18n]')) fill(element, element.getAttribute('data-i18n'));
    for (const element of within(scope, '[data-i18n-attr]')) {
      for (const pair of element.getAttribute('data-i18n-attr').split(';')) {
        const colon = pair.indexOf(':');
        if (colon < 0) continue;
        const name = pair.slice(0, colon).trim();
        const key = pair.slice(colon + 1).trim();
        if (!name || !key) continue;
        try {
          element.setAttribute(name, t(key));
        } catch (error) {
          console.error(`Orlavine interface text: cannot set the attribute "${name}": ${error}`);
        }
      }
    }
    if (scope.nodeType === 9 && scope.documentElement) scope.documentElement.lang = lang;
  };

  globalThis.orlI18n = Object.freeze({ t, fill, apply, lang });
})();
