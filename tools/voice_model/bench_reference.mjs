// The reference runtime's time per window on our model, one thread, for the
// side-by-side benchmark (bench/voice_model). Prints one line:
//   reference_us_per_window <microseconds>
//
//   node bench_reference.mjs SPEECH_16K.s16 WINDOWS
import { readFileSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import ort from 'onnxruntime-node';
import { speech, WINDOW, CONTEXT } from './noise.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const model = path.resolve(here, '../../assets/voice_model.onnx');
const samples = speech(readFileSync(process.argv[2]));
const windows = Number(process.argv[3] ?? 2000);

const session = await ort.InferenceSession.create(model, {
  intraOpNumThreads: 1, interOpNumThreads: 1, executionMode: 'sequential',
});
const perRow = Math.floor(samples.length / WINDOW);

async function pass(count) {
  let h = new Float32Array(128);
  let c = new Float32Array(128);
  let sum = 0;
  for (let w = 0; w < count; w++) {
    const at = (w % perRow) * WINDOW;
    const input = new Float32Array(CONTEXT + WINDOW);
    input.set(samples.subarray(at, at + WINDOW), CONTEXT);
    const out = await session.run({
      input: new ort.Tensor('float32', input, [1, CONTEXT + WINDOW]),
      h: new ort.Tensor('float32', h, [1, 1, 128]),
      c: new ort.Tensor('float32', c, [1, 1, 128]),
    });
    h = out.hn.data;
    c = out.cn.data;
    sum += out.speech_probs.data[0];
  }
  return sum;
}

await pass(200);  // warm-up
const start = process.hrtime.bigint();
await pass(windows);
const elapsed = Number(process.hrtime.bigint() - start) / 1000;
console.log(`reference_us_per_window ${(elapsed / windows).toFixed(2)}`);
