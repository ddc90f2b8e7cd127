// Rules every file under ui/ keeps, checked on the sources: outside text
// never goes through an HTML parser, and nothing inline that the content
// security policy would refuse.

import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readdirSync, readFileSync } from 'node:fs';
import { join, relative, dirname } from 'node:path';
import { fileURLToPath } from 'node:url';

const uiRoot = process.env.ORL_UI_DIR || join(dirname(fileURLToPath(import.meta.url)), '..', '..', 'ui');

const filesUnder = (dir) => readdirSync(dir, { withFileTypes: true }).flatMap((entry) =>
  entry.isDirectory() ? filesUnder(join(dir, entry.name)) : [join(dir, entry.name)]);

const textFiles = () => filesUnder(uiRoot).filter((f) => /\.(js|mjs|html|css|svg|json|md)$/.test(f));

export const HTML_SINKS = /\b(innerHTML|outerHTML|insertAdjacentHTML|document\s*\.\s*write(ln)?)\b/;

test('the sink pattern catches every form', () => {
  const cases = [
    ['el.innerHTML = x', true],
    ['el.outerHTML=x', true],
    ["el['innerHTML'] = x", true],
    ['el.insertAdjacentHTML("beforeend", x)', true],
    ['document.write(x)', true],
    ['document . writeln(x)', true],
    ['el.textContent = x', false],
    ['el.innerText = x', false],
    ['writer.write(x)', false],
  ];
  for (const [line, caught] of cases) assert.equal(HTML_SINKS.test(line), caught, line);
});

test('no HTML sink anywhere in ui/', () => {
  const found = [];
  for (const file of textFiles()) {
    if (file.endsWith('.md')) continue; // the rules themselves name the sinks
    readFileSync(file, 'utf8').split('\n').forEach((line, i) => {
      if (HTML_SINKS.test(line)) found.push(`${relative(uiRoot, file)}:${i + 1}: ${line.trim()}`);
    });
  }
  assert.deepEqual(found, []);
});

test('pages have no inline script, style element or style attribute', () => {
  const found = [];
  for (const file of textFiles().filter((f) => f.endsWith('.html'))) {
    const text = readFileSync(file, 'utf8');
    for (const match of text.matchAll(/<script\b([^>]*)>/gi))
      if (!/\bsrc\s*=/.test(match[1])) found.push(`${relative(uiRoot, file)}: inline script`);
    if (/<style\b/i.test(text)) found.push(`${relative(uiRoot, file)}: style element`);
    if (/<[^>]*\sstyle\s*=/i.test(text)) found.push(`${relative(uiRoot, file)}: style attribute`);
    if (/<[^>]*\son[a-z]+\s*=/i.test(text)) found.push(`${relative(uiRoot, file)}: event handler attribute`);
  }
  assert.deepEqual(found, []);
});
