import { test } from 'node:test';
import assert from 'node:assert/strict';
import { identiconUrl, identiconHash, identiconBits } from '../../../ui/shared/identicon.js';

const PREFIX = 'data:image/svg+xml;charset=utf-8,';
const COLOURS = [
  ['#73a1de', '#253141'], ['#7376de', '#252641'], ['#a173de', '#312541'], ['#de73af', '#412535'],
  ['#de7384', '#412529'], ['#de9a73', '#412f25'], ['#deb773', '#413725'], ['#73dea5', '#254132'],
  ['#73decc', '#25413d'], ['#73c9de', '#253c41'],
];

// The hash again in exact integer arithmetic, so a lost carry or a float
// rounding in the page's version shows.
function fnv(text, seed) {
  let h = (0x811c9dc5n ^ BigInt(seed >>> 0)) & 0xffffffffn;
  for (let i = 0; i < text.length; i++) {
    h ^= BigInt(text.charCodeAt(i));
    h = (h * 0x01000193n) & 0xffffffffn;
  }
  return Number(h);
}

function picture(email) {
  const url = identiconUrl(email);
  assert.ok(url.startsWith(PREFIX));
  return { url, svg: decodeURIComponent(url.slice(PREFIX.length)) };
}

test('the hash is 32-bit FNV-1a over UTF-16 units', () => {
  const cases = [
    ['', 0, 0x811c9dc5], ['a', 0, 0xe40c292c], ['foobar', 0, 0xbf9cf968],
  ];
  for (const [text, seed, want] of cases) assert.equal(identiconHash(text, seed), want, text);
  for (const text of ['ann@example.com', 'δοκιμή@παράδειγμα.gr', '😀@x.io', 'z'.repeat(300)]) {
    for (const seed of [0, 1, 15, 0x9e3779b9]) assert.equal(identiconHash(text, seed), fnv(text, seed), `${text}/${seed}`);
  }
});

test('the same address gives the same picture; trimming and case do not count', () => {
  const base = picture('ann@example.com').url;
  for (const variant of ['ann@example.com', '  Ann@Example.COM \n', '\tANN@EXAMPLE.COM']) {
    assert.equal(picture(variant).url, base, JSON.stringify(variant));
  }
  const others = new Set(['bob@example.com', 'carol@example.com', 'dave@example.com', 'eve@example.com'].map((e) => picture(e).url));
  assert.ok(!others.has(base));
  assert.ok(others.size > 1);
});

test('the URL is percent-encoded except the unreserved marks', () => {
  const { url } = picture('ann@example.com');
  assert.match(url.slice(PREFIX.length), /^[A-Za-z0-9\-_.!~*'()%]+$/);
  assert.ok(url.includes('%3Csvg%20'));
});

test('the grid is the first seed with 5 to 11 bits, mirrored, in the hashed colours', () => {
  for (let i = 0; i < 200; i++) {
    const email = `person${i}@example.org`;
    const { svg } = picture(email);
    // Expected bits from the exact hash.
    let bits = 0;
    for (let seed = 0; seed < 16; seed++) {
      bits = fnv(email, seed) & 0x7fff;
      const ones = bits.toString(2).replace(/0/g, '').length;
      if (ones >= 5 && ones <= 11) break;
    }
    assert.equal(identiconBits(email), bits, email);
    const [fg, bg] = COLOURS[fnv(email, 0x9e3779b9) % 10];
    assert.ok(svg.startsWith('<svg xmlns="http://www.w3.org/2000/svg" viewBox="-1.1 -1.1 7.2 7.2" shape-rendering="crispEdges">'), svg);
    assert.ok(svg.includes(`<rect x="-1.1" y="-1.1" width="7.2" height="7.2" fill="${bg}"/><g fill="${fg}">`), svg);
    const cells = [...svg.matchAll(/<rect x="(\d)" y="(\d)" width="1" height="1"\/>/g)].map((m) => [Number(m[1]), Number(m[2])]);
    const want = [];
    for (let r = 0; r < 5; r++) {
      for (let c = 0; c < 3; c++) {
        if (bits & (1 << (r * 3 + c))) {
          want.push([c, r]);
          if (c < 2) want.push([4 - c, r]);
        }
      }
    }
    assert.deepEqual(cells, want, email);
  }
});
