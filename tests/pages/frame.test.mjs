// frame.js in the browser: the close button, dragging the window, the
// reveal, leaving for another page, link handling and the setup layer's
// borrowed listeners.

import { test } from 'node:test';
import assert from 'node:assert/strict';
import { pageSession, wait } from './harness.mjs';

const openPage = pageSession();

const FRAME = '/__test__/frame.html';
const open = (options = {}, path = FRAME) => openPage(path, options);
const windowOps = (p) => p.page.evaluate(() => __fakeShell.calls.filter((c) => c.kind === 'window').map((c) => c.op));
const hidden = (p) => p.page.evaluate(() => document.documentElement.classList.contains('page-hidden'));

test('the close button closes the window through the shell', async () => {
  const p = await open();
  try {
    const button = p.page.locator('#win-close');
    assert.equal(await button.getAttribute('title'), 'Close');
    assert.equal(await button.getAttribute('aria-label'), 'Close');
    assert.equal(await p.page.locator('.win-drag[data-drag-region]').count(), 1);
    await button.click();
    await p.page.waitForFunction(() => __fakeShell.calls.some((c) => c.kind === 'window'));
    assert.deepEqual(await windowOps(p), ['close']);
  } finally {
    await p.close();
  }
});

test('a refused close changes nothing on the page', async () => {
  const p = await open({ bridge: { errors: { 'window.close': 'not allowed' } } });
  try {
    await p.page.locator('#win-close').click();
    await p.page.waitForFunction(() => __fakeShell.calls.some((c) => c.kind === 'window'));
    assert.deepEqual(p.errors, []);
  } finally {
    await p.close();
  }
});

test('without a shell the frame still works and the page reveals itself', async () => {
  const p = await open({ bridge: { noShell: true } });
  try {
    await p.page.locator('#win-close').click();
    await p.page.evaluate(() => orlReveal());
    await p.page.waitForFunction(() => !document.documentElement.classList.contains('page-hidden'));
    assert.deepEqual(p.errors, []);
  } finally {
    await p.close();
  }
});

test('a page with its own close button gets no second one', async () => {
  const p = await open({}, '/__test__/own-close.html');
  try {
    assert.equal(await p.page.locator('#win-close').count(), 1);
    assert.equal(await p.page.locator('.win-drag').count(), 0);
  } finally {
    await p.close();
  }
});

test('dragging the window from empty spots', async (t) => {
  const p = await open();
  try {
    // [where the press lands, how far the pointer moves, drags?]
    const cases = [
      ['#empty', 4, true],
      ['#empty', 3, false],
      ['#empty', 40, true],
      ['#unfocusable', 10, true],
      ['#button', 10, false],
      ['#link', 10, false],
      ['#field', 10, false],
      ['#pointer-child', 10, false],
      ['#no-drag-child', 10, false],
      ['#switch-child', 10, false],
      ['#focusable', 10, false],
      ['#editable', 10, false],
      ['#kbd-key', 10, false],
      ['.win-drag', 10, false],
    ];
    for (const [selector, distance, drags] of cases) {
      await t.test(`${selector} moved ${distance} px`, async () => {
        await p.page.evaluate(() => __fakeShell.calls.splice(0));
        const box = await p.page.locator(selector).boundingBox();
        const x = box.x + 5;
        const y = box.y + 5;
        await p.page.mouse.move(x, y);
        await p.page.mouse.down();
        // Split across two moves: the distance counts from the press.
        await p.page.mouse.move(x + Math.floor(distance / 2), y);
        await p.page.mouse.move(x + distance - 1, y + 1);
        await p.page.mouse.up();
        assert.deepEqual(await windowOps(p), drags ? ['startDragging'] : []);
      });
    }

    await t.test('a secondary button never drags', async () => {
      await p.page.evaluate(() => __fakeShell.calls.splice(0));
      const box = await p.page.locator('#empty').boundingBox();
      await p.page.mouse.move(box.x + 5, box.y + 5);
      await p.page.mouse.down({ button: 'right' });
      await p.page.mouse.move(box.x + 50, box.y + 5);
      await p.page.mouse.up({ button: 'right' });
      assert.deepEqual(await windowOps(p), []);
    });

    await t.test('moving after the release does not drag', async () => {
      await p.page.evaluate(() => __fakeShell.calls.splice(0));
      const box = await p.page.locator('#empty').boundingBox();
      await p.page.mouse.move(box.x + 5, box.y + 5);
      await p.page.mouse.down();
      await p.page.mouse.up();
      await p.page.mouse.move(box.x + 50, box.y + 5);
      assert.deepEqual(await windowOps(p), []);
    });

    await t.test('one drag per press', async () => {
      await p.page.evaluate(() => __fakeShell.calls.splice(0));
      const box = await p.page.locator('#empty').boundingBox();
      await p.page.mouse.move(box.x + 5, box.y + 5);
      await p.page.mouse.down();
      await p.page.mouse.move(box.x + 20, box.y + 5);
      await p.page.mouse.move(box.x + 40, box.y + 5);
      await p.page.mouse.up();
      assert.deepEqual(await windowOps(p), ['startDragging']);
    });
  } finally {
    await p.close();
  }
});

test('the reveal', async (t) => {
  // These run on the page's own clock: on a busy machine the real one can
  // pass the fallback's 1500 ms before the test has looked.
  await t.test('the page starts hidden and shows once revealed', async () => {
    const p = await open({ clock: true });
    try {
      assert.equal(await hidden(p), true);
      await p.page.evaluate(() => orlReveal());
      await p.page.evaluate(() => document.fonts.ready);
      await wait(p.page, 100);
      assert.equal(await hidden(p), false);
    } finally {
      await p.close();
    }
  });

  await t.test('a second call does nothing', async () => {
    const p = await open();
    try {
      await p.page.evaluate(() => orlReveal());
      await p.page.waitForFunction(() => !document.documentElement.classList.contains('page-hidden'));
      await p.page.evaluate(() => document.documentElement.classList.add('page-hidden'));
      await p.page.evaluate(() => orlReveal());
      // Two frames later the second call would have shown the page.
      await p.page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
      assert.equal(await hidden(p), true);
    } finally {
      await p.close();
    }
  });

  await t.test('an open setup layer keeps the page hidden', async () => {
    const p = await open({ clock: true });
    try {
      await p.page.evaluate(() => document.documentElement.classList.add('setup-open'));
      await p.page.evaluate(() => orlReveal());
      await p.page.evaluate(() => document.fonts.ready);
      // Past the fallback too.
      await wait(p.page, 2000);
      assert.equal(await hidden(p), true);
    } finally {
      await p.close();
    }
  });

  // A layer opened after the start fades the page out before it is marked
  // open: a reveal still waiting for its fonts must not show the page then.
  await t.test('a setup layer on its way in keeps the page hidden', async () => {
    const p = await open({ clock: true });
    try {
      await p.page.evaluate(() => {
        const layer = document.createElement('iframe');
        layer.className = 'setup-layer fading';
        document.body.append(layer);
      });
      await p.page.evaluate(() => orlReveal());
      await p.page.evaluate(() => document.fonts.ready);
      await wait(p.page, 2000);
      assert.equal(await hidden(p), true);
    } finally {
      await p.close();
    }
  });

  await t.test('without any call the page shows after 1500 ms', async () => {
    const p = await open({ clock: true });
    try {
      await p.page.clock.runFor(1400);
      assert.equal(await hidden(p), true);
      await p.page.clock.runFor(200);
      assert.equal(await hidden(p), false);
    } finally {
      await p.close();
    }
  });
});

test('under Windows the page stays square', async (t) => {
  const cases = [
    ['Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0 Safari/537.36', false],
    ['Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/17.0 Safari/605.1.15', true],
  ];
  for (const [userAgent, rounded] of cases) {
    await t.test(rounded ? 'elsewhere rounded' : 'Windows square', async () => {
      const p = await open({ userAgent });
      try {
        assert.equal(await p.page.evaluate(() => document.documentElement.classList.contains('rounded')), rounded);
      } finally {
        await p.close();
      }
    });
  }
});

test('leaving for the same page at another fragment reloads it', async () => {
  const bridge = { answers: { app_info: { version: '0.1.67' }, settings_get: { sounds: true, language: 'en' } } };
  const p = await open({ clock: true, bridge }, '/settings.html#account');
  try {
    await p.page.evaluate(() => {
      globalThis.beforeLeaving = true;
      orlLeave('settings.html#microphone');
    });
    assert.equal(await hidden(p), true);
    const loaded = p.page.waitForEvent('load');
    await p.page.clock.runFor(200);
    await loaded;
    assert.equal(new URL(p.page.url()).hash, '#microphone');
    assert.equal(await p.page.evaluate(() => globalThis.beforeLeaving === undefined), true);
    // The page's start runs on promises alone, so it finishes with the clock stopped.
    let section = null;
    for (let tries = 0; tries < 100 && section !== 'microphone'; tries += 1) {
      section = await p.page.evaluate(() => document.documentElement.dataset.page || null);
      if (section !== 'microphone') await new Promise((resolve) => setTimeout(resolve, 20));
    }
    assert.equal(section, 'microphone');
  } finally {
    await p.close();
  }
});

test('leaving waits for the fade, or not at all under reduced motion', async (t) => {
  for (const [reducedMotion, wait] of [['no-preference', 200], ['reduce', 0]]) {
    await t.test(reducedMotion, async () => {
      const p = await open({ clock: true, reducedMotion });
      try {
        await p.page.evaluate(() => orlLeave('/__test__/other.html'));
        if (wait) {
          await p.page.clock.runFor(wait - 1);
          assert.equal(new URL(p.page.url()).pathname, '/__test__/frame.html');
        }
        const moved = p.page.waitForURL('**/__test__/other.html');
        await p.page.clock.runFor(1);
        await moved;
      } finally {
        await p.close();
      }
    });
  }
});

test('links to the program\'s other pages', async (t) => {
  const p = await open();
  try {
    // Records whether the frame took the click over, and keeps the browser
    // from following any link the frame left alone.
    await p.page.evaluate(() => {
      globalThis.taken = [];
      window.addEventListener('click', (event) => {
        taken.push(event.defaultPrevented);
        event.preventDefault();
      });
      globalThis.orlLeave = (address) => taken.push(`left for ${address}`);
    });
    const cases = [
      { name: 'another page', href: '/__test__/other.html', taken: true },
      { name: 'another page with a fragment', href: 'other.html#x', taken: true },
      { name: 'with Ctrl held', href: '/__test__/other.html', modifiers: ['Control'], taken: false },
      { name: 'with Shift held', href: '/__test__/other.html', modifiers: ['Shift'], taken: false },
      { name: 'with Meta held', href: '/__test__/other.html', modifiers: ['Meta'], taken: false },
      { name: 'middle button', href: '/__test__/other.html', button: 'middle', taken: false },
      { name: 'with a target', href: '/__test__/other.html', target: '_blank', taken: false },
      { name: 'handled by the page already', href: '/__test__/other.html', handled: true, taken: false },
      { name: 'the current page', href: '/__test__/frame.html#elsewhere', taken: false },
      { name: 'not a page', href: '/frame.css', taken: false },
      { name: 'another origin', href: 'https://example.invalid/other.html', taken: false },
    ];
    for (const c of cases) {
      await t.test(c.name, async () => {
        await p.page.evaluate(({ href, target, handled }) => {
          taken.length = 0;
          const old = document.getElementById('case');
          if (old) old.remove();
          const link = document.createElement('a');
          link.id = 'case';
          link.href = href;
          link.className = 'box';
          if (target) link.target = target;
          const inner = document.createElement('span');
          inner.textContent = 'go';
          link.append(inner);
          if (handled) link.addEventListener('click', (event) => event.preventDefault());
          document.querySelector('main').prepend(link);
        }, c);
        await p.page.locator('#case span').click({ modifiers: c.modifiers, button: c.button || 'left' });
        const got = await p.page.evaluate(() => taken.slice());
        const resolved = await p.page.evaluate(() => document.getElementById('case').href);
        // A middle click is an auxclick: no click event reaches the window.
        if (c.button === 'middle') assert.deepEqual(got, []);
        else if (c.taken) assert.deepEqual(got, [`left for ${resolved}`, true]);
        // Not taken over: no leaving, and the default is prevented only by
        // the page's own handler.
        else assert.deepEqual(got, [Boolean(c.handled)]);
      });
    }
  } finally {
    await p.close();
  }
});

test('the layer listens through the settings page and lets go on page hide', async () => {
  const p = await open();
  try {
    await p.page.evaluate(() => new Promise((resolve) => {
      const layer = document.createElement('iframe');
      layer.id = 'layer';
      layer.src = '/__test__/layer.html';
      layer.onload = resolve;
      document.body.append(layer);
    }));
    const frame = p.page.frame({ url: /layer\.html/ });
    await frame.evaluate(async () => {
      globalThis.heard = [];
      await orlShell.event.listen('ping', (event) => heard.push(event.payload));
      await orlShell.event.listen('pong', () => heard.push('pong'));
      // A refused listen must not spoil the clean-up.
      await orlShell.event.listen('bad', 'not a function').catch(() => {});
    });
    assert.equal(await frame.evaluate(() => typeof __orlUnlistenAll), 'function');
    assert.equal(await p.page.evaluate(() => __fakeShell.listenerCount('ping')), 1);
    await p.page.evaluate(() => __fakeShell.emit('ping', 1));
    assert.deepEqual(await frame.evaluate(() => heard), [1]);
    // The layer's own stand-in shell was never used.
    assert.deepEqual(await frame.evaluate(() => __fakeShell.calls), []);

    await p.page.evaluate(() => document.getElementById('layer').remove());
    await p.page.waitForFunction(() => __fakeShell.listenerCount('ping') === 0 && __fakeShell.listenerCount('pong') === 0);
    await p.page.evaluate(() => __fakeShell.emit('ping', 2));
    assert.deepEqual(p.errors, []);
  } finally {
    await p.close();
  }
});

test('a page that is not a layer keeps its own shell', async () => {
  const p = await open();
  try {
    assert.deepEqual(await p.page.evaluate(() => [typeof __orlUnlistenAll, typeof orlShell.invoke]),
      ['undefined', 'function']);
  } finally {
    await p.close();
  }
});
