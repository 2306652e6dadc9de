#!/usr/bin/env node
// The WebAssembly core's speed in headless chromium: bench.html (real-time factors and
// process() per quantum on the page's thread), then the page itself playing seed 42 at
// 11,11,11, chorus 4 with process() timed inside the worklet. Prints one JSON object.
//   node web/tests/browser_bench.mjs build-web [SECONDS_OF_PLAY]
import fs from 'node:fs';
import path from 'node:path';

import { waitFor, withChromium } from './chromium.mjs';

const buildWeb = path.resolve(process.argv[2] || 'build-web');
const seconds = Number(process.argv[3] || 20);

// CPU seconds (user + system) of a process and all its descendants, from /proc.
function treeCpuSeconds(root) {
  const ticks = 100;   // USER_HZ on Linux
  const children = new Map();
  const cpu = new Map();
  for (const pid of fs.readdirSync('/proc').filter((n) => /^\d+$/.test(n))) {
    try {
      const stat = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
      const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
      const parent = Number(fields[1]);
      cpu.set(Number(pid), (Number(fields[11]) + Number(fields[12])) / ticks);
      if (!children.has(parent)) children.set(parent, []);
      children.get(parent).push(Number(pid));
    } catch {
      // the process ended meanwhile
    }
  }
  let total = 0;
  const visit = (pid) => {
    total += cpu.get(pid) || 0;
    for (const c of children.get(pid) || []) visit(c);
  };
  visit(root);
  return total;
}

const result = await withChromium(buildWeb, async (browser, base) => {
  const bench = await browser.newPage();
  await bench.goto(`${base}/bench.html?driven`);
  await waitFor('the benchmark page', () => bench.evaluate(() => window.bench !== undefined), 120);
  // Each case timed on the page (wall) and by the CPU time of every process of the browser
  // (the rest of the browser is idle meanwhile).
  const page = { realTime: [], quantum: [] };
  const cases = await bench.evaluate(() => window.bench.cases);
  for (let i = 0; i < cases; ++i) {
    const before = treeCpuSeconds(browser.process().pid);
    const r = await bench.evaluate((c) => window.bench.realTime(c, 3), i);
    const cpuSeconds = treeCpuSeconds(browser.process().pid) - before;
    const audioSeconds = r.runs.length * Number(r.case.match(/(\d+) s$/)[1]);
    page.realTime.push({ ...r, cpuSeconds, cpuFactor: audioSeconds / cpuSeconds });
  }
  page.quantum.push(await bench.evaluate(() => window.bench.quantum(1)));
  await bench.close();

  const play = await browser.newPage();
  await play.goto(`${base}/index.html?measure#seed=42&harmonics=11,11,11&chorus=4`);
  await play.waitForSelector('#prompt[open]');
  await play.keyboard.press('Enter');
  const status = await waitFor(`${seconds} s of play`, async () => {
    const s = await play.evaluate(() => window.flumbarra.status());
    return s && s.framesPlayed >= seconds * 44100 ? s : null;
  }, seconds * 10);
  await play.close();
  return {
    page,
    worklet: {
      quanta: status.quanta,
      meanProcessUs: (1000 * status.processMs) / status.quanta,
      clock: status.clock,
      budgetUs: (128 / 44100) * 1e6,
    },
  };
});
process.stdout.write(`${JSON.stringify(result, null, 2)}\n`);
