import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  createTrace, FLAT_WAVE_D, WAVE_W, WAVE_CY, WAVE_AMP, WAVE_PEAK_FLOOR, WAVE_PEAK_RELEASE, WAVE_GATE,
} from '../../../ui/shared/wave-trace.js';

const silence = (n = 32) => new Array(n).fill(128);
const points = (d) => [...d.matchAll(/(-?\d+\.\d\d) (-?\d+\.\d\d)/g)].map((m) => [Number(m[1]), Number(m[2])]);

// The peak a trace holds, read back from a probe frame drawn next: one byte
// at 128 + 20 (gated 20/128 - 0.03) and the rest silent.
function peakAfterProbe(trace) {
  const probe = silence();
  probe[5] = 148;
  const y = points(trace.draw(probe))[5][1];
  const gated = 20 / 128 - WAVE_GATE;
  return (gated * 0.9 * WAVE_AMP) / (WAVE_CY - y);
}

test('the constants', () => {
  assert.deepEqual(
    [WAVE_W, WAVE_CY, WAVE_AMP, WAVE_PEAK_FLOOR, WAVE_PEAK_RELEASE, WAVE_GATE, FLAT_WAVE_D],
    [24, 12, 8.5, 0.04, 0.96, 0.03, 'M0 12L24 12'],
  );
});

test('too little to draw gives the flat line', () => {
  for (const smooth of [false, true]) {
    const trace = createTrace({ smooth });
    for (const wave of [undefined, null, [], [255], new Uint8Array(1)]) {
      assert.equal(trace.draw(wave), FLAT_WAVE_D, JSON.stringify(wave));
    }
    assert.equal(trace.reset(), FLAT_WAVE_D);
  }
});

test('silence draws a flat line through y 12 across the box', () => {
  const d = createTrace().draw(silence());
  const pts = points(d);
  assert.equal(pts.length, 32);
  assert.deepEqual(pts[0], [0, 12]);
  assert.deepEqual(pts[31], [24, 12]);
  assert.ok(pts.every(([, y]) => y === 12));
  assert.match(d, /^M0\.00 12\.00(L\d+\.\d\d 12\.00){31}$/);
});

test('the path format, straight and smooth', () => {
  const cases = [
    [false, [128, 255], 'M0.00 12.00L24.00 4.35'],
    [false, [0, 128, 255], 'M0.00 19.65L12.00 12.00L24.00 4.41'],
    [true, [128, 140, 100], 'M0.00 12.00C2.00 11.57 8.00 8.14 12.00 9.42C16.00 10.69 22.00 17.94 24.00 19.65'],
  ];
  for (const [smooth, wave, want] of cases) assert.equal(createTrace({ smooth }).draw(wave), want, JSON.stringify(wave));
});

test('a smooth trace passes through the straight trace points', () => {
  const wave = Array.from({ length: 32 }, (_, i) => Math.round(128 + 100 * Math.sin(i / 3)));
  const straight = points(createTrace().draw(wave));
  const smooth = createTrace({ smooth: true }).draw(wave);
  const ends = smooth.split('C').slice(1).map((seg) => points(seg).at(-1));
  assert.deepEqual([points(smooth)[0], ...ends], straight);
});

test('hiss inside the gate is exactly zero; a tiny frame never fills the box', () => {
  const hiss = [128, 131, 125, 129, 127, 131, 126];
  assert.ok(points(createTrace().draw(hiss)).every(([, y]) => y === 12));
  const tiny = [128, 134, 122, 133, 128];
  const ys = points(createTrace().draw(tiny)).map(([, y]) => Math.abs(y - WAVE_CY));
  const frameMax = 6 / 128 - WAVE_GATE;
  assert.ok(Math.max(...ys) <= (frameMax * 0.9 * WAVE_AMP) / WAVE_PEAK_FLOOR + 0.01);
  assert.ok(Math.max(...ys) < 0.9 * WAVE_AMP / 2);
});

test('a loud frame then silence: the peak falls by 0.96 a frame down to 0.04', () => {
  const loud = silence();
  loud[3] = 255;
  const loudPeak = 127 / 128 - WAVE_GATE;
  for (const quietFrames of [0, 1, 5, 20]) {
    const trace = createTrace();
    trace.draw(loud);
    for (let i = 0; i < quietFrames; i++) trace.draw(silence());
    const want = Math.max(loudPeak * WAVE_PEAK_RELEASE ** (quietFrames + 1), WAVE_PEAK_FLOOR, 20 / 128 - WAVE_GATE);
    assert.ok(Math.abs(peakAfterProbe(trace) - want) < 0.01, `${quietFrames} quiet frames`);
  }
  const trace = createTrace();
  trace.draw(loud);
  for (let i = 0; i < 200; i++) trace.draw(silence());
  const small = silence();
  small[2] = 135; // gated 7/128 - 0.03, below the floor
  const y = points(trace.draw(small))[2][1];
  assert.ok(Math.abs((WAVE_CY - y) - ((7 / 128 - WAVE_GATE) * 0.9 * WAVE_AMP) / WAVE_PEAK_FLOOR) < 0.01);
});

test('reset drops the peak; each trace keeps its own', () => {
  const loud = [0, 255, 0, 255];
  const a = createTrace();
  const b = createTrace();
  a.draw(loud);
  const quiet = [128, 140, 128, 128];
  const before = points(a.draw(quiet))[1][1];
  assert.notEqual(points(b.draw(quiet))[1][1], before);
  a.reset();
  assert.equal(points(a.draw(quiet))[1][1], points(createTrace().draw(quiet))[1][1]);
});

test('short frames leave the peak alone', () => {
  const trace = createTrace();
  trace.draw([0, 255]);
  trace.draw([]);
  trace.draw([200]);
  const fresh = createTrace();
  fresh.draw([0, 255]);
  const quiet = [128, 150];
  assert.equal(trace.draw(quiet), fresh.draw(quiet));
});
