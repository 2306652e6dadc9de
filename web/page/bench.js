// Speed of the WebAssembly core, on one thread: the real-time factor of whole renders in fills
// of 1024 frames (as the worklet renders them), and the time of one 128-frame quantum of the
// worklet's process() (copy plus, every eighth quantum, the fill it needs).
import { QuantumFeeder } from './feeder.js';

const SAMPLE_RATE = 44100;

export const CASES = [
  { name: 'seed 0, 5,3,2, chorus 3, 60 s', seed: '0', harmonics: [5, 3, 2], chorus: 3, seconds: 60 },
  { name: 'seed 42, 11,11,11, chorus 4, 60 s', seed: '42', harmonics: [11, 11, 11], chorus: 4, seconds: 60 },
];

function median(values) {
  const s = [...values].sort((a, b) => a - b);
  return s[Math.floor(s.length / 2)];
}

// Real-time factor of one case: audio seconds per second of rendering (median of `repeats`).
export function realTimeFactor(core, c, now, repeats = 3) {
  const frames = c.seconds * SAMPLE_RATE;
  const times = [];
  for (let r = 0; r < repeats; ++r) {
    const began = now();
    core.start(c.seed, c.harmonics, c.chorus);
    for (let done = 0; done < frames; done += core.fillFrames) core.render(Math.min(core.fillFrames, frames - done));
    times.push((now() - began) / 1000);
  }
  const seconds = median(times);
  return { case: c.name, seconds, factor: c.seconds / seconds, runs: times };
}

// process() per quantum over `seconds` of audio: mean, 99th percentile and largest, in us.
export function quantumTimes(core, c, now, seconds = 30) {
  core.start(c.seed, c.harmonics, c.chorus);
  const feeder = new QuantumFeeder(core);
  const left = new Float32Array(128);
  const right = new Float32Array(128);
  const quanta = Math.floor((seconds * SAMPLE_RATE) / 128);
  const times = new Float64Array(quanta);
  for (let q = 0; q < quanta; ++q) {
    const began = now();
    feeder.fill(left, right);
    times[q] = (now() - began) * 1000;
  }
  const sorted = Array.from(times).sort((a, b) => a - b);
  const mean = sorted.reduce((a, b) => a + b, 0) / quanta;
  return {
    case: c.name,
    quanta,
    meanUs: mean,
    p99Us: sorted[Math.floor(quanta * 0.99)],
    maxUs: sorted[quanta - 1],
    budgetUs: (128 / SAMPLE_RATE) * 1e6,
  };
}
