// The page's own window frame: the window has no system title bar, so each
// page draws a close button and a drag strip, moves the window from empty
// spots, fades its content in once it is filled and out before leaving, and
// takes over clicks on links to the program's other pages. Inside the setup
// layer it borrows the settings page's shell connection and releases the
// layer's listeners when the layer goes. A plain script in the page's head,
// after i18n.js and before the page's own module.
(() => {
  if (typeof globalThis.orlReveal === 'function') return;

  const REVEAL_FALLBACK_MS = 1500;
  const FADE_MS = 200;
  const DRAG_THRESHOLD_PX = 4;
  const DRAG_REGION_ATTR = 'data-drag-region';
  const SVG_NS = 'http://www.w3.org/2000/svg';
  const CLOSE_GLYPH =
    'M256-200l-56-56 224-224-224-224 56-56 224 224 224-224 56 56-224 224 224 224-56 56-224-224-224 224z';

  const root = document.documentElement;

  // --- The layer's connection -------------------------------------------

  const borrowParentShell = () => {
    if (window.parent === window) return;
    let parentShell = null;
    try {
      parentShell = window.parent.orlShell || null;
    } catch {
      return; // another origin
    }
    if (!parentShell || !parentShell.event) return;
    const parentEvent = parentShell.event;
    const pending = [];
    const event = {
      ...parentEvent,
      listen(name, handler, options) {
        const promise = parentEvent.listen(name, handler, options);
        pending.push(promise);
        return promise;
      },
    };
    globalThis.orlShell = { ...parentShell, event };
    globalThis.__orlUnlistenAll = () => {
      for (const promise of pending.splice(0)) {
        Promise.resolve(promise).then(
          (unlisten) => {
            try {
              const done = typeof unlisten === 'function' ? unlisten() : undefined;
              if (done && typeof done.catch === 'function') done.catch(() => {});
            } catch {
              // a failed unlisten leaves nothing to undo
            }
          },
          () => {});
      }
    };
    window.addEventListener('pagehide', () => globalThis.__orlUnlistenAll());
  };
  borrowParentShell();

  const shellWindow = () => {
    const shell = globalThis.orlShell;
    return shell && shell.window ? shell.window : null;
  };

  const askShell = (op) => {
    const target = shellWindow();
    if (!target || typeof target[op] !== 'function') return;
    try {
      Promise.resolve(target[op]()).catch(() => {});
    } catch {
      // a refusal changes nothing on the page
    }
  };

  // --- Corners and the fade ---------------------------------------------

  // Windows draws its own rounded frame around the square page.
  if (!String(navigator.userAgent).includes('Windows')) root.classList.add('rounded');

  root.classList.add('page-hidden');
  // A page opened at a fragment that puts the setup layer over it at once
  // (the settings page at its first run: data-setup-at-start) keeps its
  // content covered from here on, so that the fallback reveal cannot show it
  // before the page's module has opened the layer.
  const setupAtStart = String(root.dataset.setupAtStart || '').split(' ');
  if (location.hash.length > 1 && setupAtStart.includes(location.hash.slice(1))) root.classList.add('setup-open');

  const reducedMotion = () =>
    typeof window.matchMedia === 'function' && window.matchMedia('(prefers-reduced-motion: reduce)').matches;

  let revealed = false;
  const orlReveal = () => {
    if (revealed) return;
    revealed = true;
    let fontsReady = Promise.resolve();
    try {
      if (document.fonts && document.fonts.ready) fontsReady = Promise.resolve(document.fonts.ready);
    } catch {
      // no font loading to wait for
    }
    fontsReady
      .catch(() => {})
      .then(() => {
        requestAnimationFrame(() => {
          // An open setup layer keeps the page under it hidden; closing the
          // layer shows it. So does one on its way in, whose page is fading
          // out before the layer is marked open.
          if (!root.classList.contains('setup-open') && !document.querySelector('.setup-layer'))
            root.classList.remove('page-hidden');
        });
      });
  };

  const samePage = (url) =>
    url.protocol === location.protocol && url.host === location.host && url.pathname === location.pathname;

  const orlLeave = (address) => {
    root.classList.add('page-hidden');
    setTimeout(() => {
      const target = new URL(String(address), location.href);
      if (samePage(target)) {
        // A fragment change alone would not load the page again.
        location.hash = target.hash;
        location.reload();
      } else {
        location.href = target.href;
      }
    }, reducedMotion() ? 0 : FADE_MS);
  };

  globalThis.orlReveal = orlReveal;
  globalThis.orlLeave = orlLeave;
  setTimeout(orlReveal, REVEAL_FALLBACK_MS);

  // --- Frame elements ---------------------------------------------------

  const closeLabel = () => {
    const text = globalThis.orlI18n ? globalThis.orlI18n.t('common.close') : '';
    return text || 'Close';
  };

  const buildFrame = () => {
    if (document.getElementById('win-close')) return;
    const strip = document.createElement('div');
    strip.className = 'win-drag';
    strip.setAttribute(DRAG_REGION_ATTR, '');

    const close = document.createElement('button');
    close.type = 'button';
    close.id = 'win-close';
    close.className = 'win-close';
    const label = closeLabel();
    close.title = label;
    close.setAttribute('aria-label', label);
    const svg = document.createElementNS(SVG_NS, 'svg');
    svg.setAttribute('viewBox', '0 -960 960 960');
    svg.setAttribute('width', '18');
    svg.setAttribute('height', '18');
    svg.setAttribute('aria-hidden', 'true');
    svg.setAttribute('focusable', 'false');
    const path = document.createElementNS(SVG_NS, 'path');
    path.setAttribute('d', CLOSE_GLYPH);
    svg.append(path);
    close.append(svg);
    close.addEventListener('click', () => askShell('close'));

    document.body.append(strip, close);
  };

  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', buildFrame, { once: true });
  else buildFrame();

  // --- Window drag from empty spots -------------------------------------

  // An event's target as an element: a text node stands for its parent.
  const elementOf = (target) => (target && target.nodeType === 1 ? target : target && target.parentElement);

  const OTHER_USE_TAGS = new Set(['a', 'button', 'input', 'select', 'textarea', 'label', 'summary', 'option', 'code',
    'pre', 'kbd']);
  const OTHER_USE_ROLES = new Set(['button', 'option', 'listbox', 'combobox', 'switch', 'slider', 'tab', 'menuitem']);

  const usedForSomethingElse = (element) => {
    if (element.closest(`[${DRAG_REGION_ATTR}]`)) return true; // the shell drags from there itself
    if (OTHER_USE_TAGS.has(element.localName)) return true;
    const editable = element.getAttribute('contenteditable');
    if (editable === '' || editable === 'true') return true;
    const roles = (element.getAttribute('role') || '').split(/\s+/);
    if (roles.some((role) => OTHER_USE_ROLES.has(role))) return true;
    const tabindex = element.getAttribute('tabindex');
    if (tabindex !== null && tabindex !== '-1') return true;
    if (element.hasAttribute('data-no-drag')) return true;
    return getComputedStyle(element).cursor === 'pointer';
  };

  const startsNoDrag = (target) => {
    let element = elementOf(target);
    if (!element) return true;
    for (; element && element !== root; element = element.parentElement)
      if (usedForSomethingElse(element)) return true;
    return false;
  };

  let pressedAt = null;
  document.addEventListener('mousedown', (event) => {
    pressedAt = event.button === 0 && !startsNoDrag(event.target) ? { x: event.screenX, y: event.screenY } : null;
  }, true);
  document.addEventListener('mousemove', (event) => {
    if (!pressedAt || !(event.buttons & 1)) {
      pressedAt = null;
      return;
    }
    const moved = Math.abs(event.screenX - pressedAt.x) + Math.abs(event.screenY - pressedAt.y);
    if (moved < DRAG_THRESHOLD_PX) return;
    pressedAt = null;
    askShell('startDragging');
  }, true);
  document.addEventListener('mouseup', () => {
    pressedAt = null;
  }, true);

  // --- Links to the program's other pages -------------------------------

  // On the window, in the bubbling phase: a page's own handler has had its
  // turn and may have handled the click already.
  window.addEventListener('click', (event) => {
    if (event.defaultPrevented || event.button !== 0 || event.ctrlKey || event.metaKey || event.shiftKey) return;
    const start = elementOf(event.target);
    const link = start ? start.closest('a[href]') : null;
    if (!link || link.hasAttribute('target')) return;
    let url;
    try {
      url = new URL(link.getAttribute('href'), location.href);
    } catch {
      return;
    }
    // Compared by scheme and host: the program's own scheme has an opaque origin.
    if (url.protocol !== location.protocol || url.host !== location.host) return;
    if (!url.pathname.endsWith('.html') || url.pathname === location.pathname) return;
    event.preventDefault();
    globalThis.orlLeave(url.href);
  });
})();
