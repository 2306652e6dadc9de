#!/usr/bin/env node
// The WebAssembly core's speed under Node, one thread: real-time factors (CPU time) and the
// worklet's process() time per quantum (wall time; see bench.js). Prints one JSON object.
import { performance } from 'node:perf_hooks';

import { CASES, quantumTimes, realTimeFactor } from './bench.js';
import { loadCore } from './flumbarra-render.mjs';

const core = await loadCore();
// CPU time of the process (ms): the machine's other work does not count.
const cpu = () => {
  const u = process.cpuUsage();
  return (u.user + u.system) / 1000;
};
const now = () => performance.now();
const repeats = Number(process.env.FLUMBARRA_BENCH_REPEATS || 5);
const result = {
  realTime: CASES.map((c) => realTimeFactor(core, c, cpu, repeats)),
  quantum: [quantumTimes(core, CASES[1], now)],
};
process.stdout.write(`${JSON.stringify(result, null, 2)}\n`);
