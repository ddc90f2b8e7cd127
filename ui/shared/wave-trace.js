// Turns a live microphone frame (bytes, 128 = silence) into an SVG path for
// a 24 x 24 box, scaled by a peak that attacks at once and releases slowly.

export const WAVE_W = 24;
export const WAVE_CY = 12;
export const WAVE_AMP = 8.5;
export const WAVE_PEAK_FLOOR = 0.04;
export const WAVE_PEAK_RELEASE = 0.96;
export const WAVE_GATE = 0.03;
export const FLAT_WAVE_D = 'M0 12L24 12';

// A continuous dead band: hiss of a few byte steps becomes exactly zero.
function gate(b) {
  const dev = (b - 128) / 128;
  const mag = Math.abs(dev) - WAVE_GATE;
  return mag > 0 ? Math.sign(dev) * mag : 0;
}

const num = (v) => v.toFixed(2);

export function createTrace({ smooth = false } = {}) {
  let peak = WAVE_PEAK_FLOOR;

  function reset() {
    peak = WAVE_PEAK_FLOOR;
    return FLAT_WAVE_D;
  }

  function draw(wave) {
    const n = wave ? wave.length : 0;
    if (n < 2) return FLAT_WAVE_D;
    const gated = Array.from(wave, gate);
    let frameMax = 0;
    for (const g of gated) frameMax = Math.max(frameMax, Math.abs(g));
    peak = Math.max(frameMax, WAVE_PEAK_FLOOR, peak * WAVE_PEAK_RELEASE);
    const scale = 0.9 / peak;
    const pts = gated.map((g, i) => [
      (i / (n - 1)) * WAVE_W,
      WAVE_CY - Math.min(1, Math.max(-1, g * scale)) * WAVE_AMP,
    ]);
    let d = `M${num(pts[0][0])} ${num(pts[0][1])}`;
    if (!smooth) {
      for (let i = 1; i < n; i++) d += `L${num(pts[i][0])} ${num(pts[i][1])}`;
      return d;
    }
    // Catmull-Rom through the points, written as cubic Bezier segments.
    for (let i = 0; i < n - 1; i++) {
      const p0 = pts[i === 0 ? 0 : i - 1];
      const p1 = pts[i];
      const p2 = pts[i + 1];
      const p3 = pts[i + 2 < n ? i + 2 : i + 1];
      const c1 = [p1[0] + (p2[0] - p0[0]) / 6, p1[1] + (p2[1] - p0[1]) / 6];
      const c2 = [p2[0] - (p3[0] - p1[0]) / 6, p2[1] - (p3[1] - p1[1]) / 6];
      d += `C${[c1[0], c1[1], c2[0], c2[1], p2[0], p2[1]].map(num).join(' ')}`;
    }
    return d;
  }

  return { reset, draw };
}
