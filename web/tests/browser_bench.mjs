#!/usr/bin/env node
// The WebAssembly core's speed in headless chromium: bench.html (real-time factors and
// process() per quantum on the page's thread), then the page itself playing seed 42 at
// 11,11,11, chorus 4 with process() timed inside the worklet. Prints one JSON object.
//   node web/tests/browser_bench.mjs build-web [SECONDS_OF_PLAY]
import path from 'node:path';

import { waitFor, withChromium } from './chromium.mjs';

const buildWeb = path.resolve(process.argv[2] || 'build-web');
const seconds = Number(process.argv[3] || 20);

const result = await withChromium(buildWeb, async (browser, base) => {
  const bench = await browser.newPage();
  await bench.goto(`${base}/bench.html`);
  const page = await waitFor('the benchmark page', () => bench.evaluate(() => window.benchResults), 600);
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
