// The audio segments of the golden fixture. Everything but the speech is
// generated; tests/unit/core/voice/onnx/golden_audio.cpp makes the same samples.
export const WINDOW = 512;
export const CONTEXT = 64;
const SECOND = 16000;

// xorshift32, uniform in [-1, 1).
function uniform(seed) {
  let x = seed >>> 0;
  return () => {
    x ^= (x << 13) >>> 0; x >>>= 0;
    x ^= x >>> 17;
    x ^= (x << 5) >>> 0; x >>>= 0;
    return (x >>> 8) / 8388608 - 1;
  };
}

// Rounded to 16-bit steps so both sides agree exactly whatever their
// floating-point details.
function quantize(values) {
  return Float32Array.from(values, (v) => Math.max(-32768, Math.min(32767, Math.round(v * 32768))) / 32768);
}

export function whiteNoise() {
  const next = uniform(12345);
  return quantize(Array.from({ length: SECOND }, () => 0.1 * next()));
}

// Paul Kellet's economy pink filter over white noise.
export function pinkNoise() {
  const next = uniform(67890);
  let b0 = 0, b1 = 0, b2 = 0;
  return quantize(Array.from({ length: SECOND }, () => {
    const w = next();
    b0 = 0.99765 * b0 + w * 0.099046;
    b1 = 0.963 * b1 + w * 0.2965164;
    b2 = 0.57 * b2 + w * 1.0526913;
    return 0.05 * (b0 + b1 + b2 + w * 0.1848);
  }));
}

export function speech(bytes) {
  const view = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
  return Float32Array.from({ length: bytes.byteLength / 2 }, (_, i) => view.getInt16(2 * i, true) / 32768);
}

export function segments(speechBytes) {
  return [
    { name: 'speech', samples: speech(speechBytes) },
    { name: 'silence', samples: new Float32Array(SECOND) },
    { name: 'white', samples: whiteNoise() },
    { name: 'pink', samples: pinkNoise() },
  ];
}
