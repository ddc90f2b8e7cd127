// A picture made from an e-mail address: a mirrored 5 x 5 grid, the same
// address always giving the same picture.

// [pattern, background]; each pattern colour keeps at least 3:1 contrast.
const COLOURS = Object.freeze([
  ['#73a1de', '#253141'], // blue
  ['#7376de', '#252641'], // indigo
  ['#a173de', '#312541'], // violet
  ['#de73af', '#412535'], // pink
  ['#de7384', '#412529'], // rose
  ['#de9a73', '#412f25'], // orange
  ['#deb773', '#413725'], // amber
  ['#73dea5', '#254132'], // green
  ['#73decc', '#25413d'], // teal
  ['#73c9de', '#253c41'], // cyan
]);

// FNV-1a, 32 bits, over UTF-16 code units.
export function identiconHash(text, seed) {
  let h = (0x811c9dc5 ^ seed) >>> 0;
  for (let i = 0; i < text.length; i++) {
    h ^= text.charCodeAt(i);
    h = Math.imul(h, 0x01000193) >>> 0;
  }
  return h >>> 0;
}

function ones(bits) {
  let n = 0;
  for (let b = bits; b; b >>>= 1) n += b & 1;
  return n;
}

// The 15 pattern bits: the first seed whose bits are neither too empty nor
// too full, else those of the last seed.
export function identiconBits(key) {
  let bits = 0;
  for (let seed = 0; seed < 16; seed++) {
    bits = identiconHash(key, seed) & 0x7fff;
    const n = ones(bits);
    if (n >= 5 && n <= 11) return bits;
  }
  return bits;
}

export function identiconSvg(email) {
  const key = String(email ?? '').trim().toLowerCase();
  const bits = identiconBits(key);
  const [fg, bg] = COLOURS[identiconHash(key, 0x9e3779b9) % COLOURS.length];
  const cells = [];
  for (let r = 0; r < 5; r++) {
    for (let c = 0; c < 3; c++) {
      if (!(bits & (1 << (r * 3 + c)))) continue;
      cells.push(`<rect x="${c}" y="${r}" width="1" height="1"/>`);
      if (c < 2) cells.push(`<rect x="${4 - c}" y="${r}" width="1" height="1"/>`);
    }
  }
  return '<svg xmlns="http://www.w3.org/2000/svg" viewBox="-1.1 -1.1 7.2 7.2" shape-rendering="crispEdges">'
    + `<rect x="-1.1" y="-1.1" width="7.2" height="7.2" fill="${bg}"/>`
    + `<g fill="${fg}">${cells.join('')}</g></svg>`;
}

export function identiconUrl(email) {
  return 'data:image/svg+xml;charset=utf-8,' + encodeURIComponent(identiconSvg(email));
}
