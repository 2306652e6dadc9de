#!/usr/bin/env node
// The page in Debian's headless chromium, driven as a person would: the prompt, the keyboard,
// the restart button, a link, a bad seed. The worklet hashes the first samples it plays, and
// the hash must equal that of the native renderer's samples for the same seed, settings and
// restart tick.
//
//   node web/tests/browser_test.mjs BUILD_WEB NATIVE_RENDER ARTIFACTS
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';

import { waitFor, withChromium } from './chromium.mjs';

const [buildWeb, nativeRender, artifacts] = process.argv.slice(2).map((p) => path.resolve(p));
const { LIMITS } = await import(path.join(buildWeb, 'session.js'));
const HASH_FRAMES = 441000;   // 10 s
const PROMPT = 'Введите любое целое число от 0 до 10000000';

// 32-bit FNV-1a over the bytes, as the worklet's QuantumFeeder hashes them.
function fnv1a(bytes) {
  let h = 0x811c9dc5;
  for (const b of bytes) h = Math.imul(h ^ b, 0x01000193);
  return h >>> 0;
}

function nativeHash(args) {
  const r = spawnSync(nativeRender, [...args, '--frames', String(HASH_FRAMES), '--format', 'raw', '-o', '-'],
                      { maxBuffer: 64 << 20 });
  assert.equal(r.status, 0, r.stderr.toString());
  return fnv1a(r.stdout);
}

// A page whose console errors, uncaught exceptions and failed requests are collected.
// A long link takes the browser a while: up to `seconds` to load.
async function openPage(browser, url, problems, seconds = 30) {
  const page = await browser.newPage();
  page.on('console', (m) => m.type() === 'error' && problems.push(`console: ${m.text()}`));
  page.on('pageerror', (e) => problems.push(`page error: ${e.message}`));
  page.on('requestfailed', (r) => problems.push(`request failed: ${r.url()}`));
  await page.goto(url, { waitUntil: 'load', timeout: seconds * 1000 });
  await page.waitForSelector('#prompt[open]');
  return page;
}

const status = (page) => page.evaluate(() => window.flumbarra.status());
const text = (page, selector) => page.$eval(selector, (e) => e.textContent);
const value = (page, selector) => page.$eval(selector, (e) => e.value);

async function hashedStatus(page) {
  return waitFor('10 s of samples from the worklet', async () => {
    const s = await status(page);
    return s && s.hashedFrames === HASH_FRAMES ? s : null;
  }, 180);
}

const tests = {
  // The prompt, seed 42 typed, OK clicked: the first 10 s equal the native render.
  async typedSeedPlaysTheNativeSamples(browser, base, problems) {
    const page = await openPage(browser, `${base}/index.html?hash-frames=${HASH_FRAMES}`, problems);
    assert.equal(await text(page, '#prompt-label'), PROMPT);
    assert.equal(await value(page, '#prompt-text'), '0');
    assert.deepEqual(await page.$$eval('.spin', (s) => s.map((e) => e.value)), ['5', '3', '2', '3']);
    await page.screenshot({ path: path.join(artifacts, 'prompt.png') });
    await page.keyboard.type('42');   // the text "0" is selected: typing replaces it
    assert.equal(await value(page, '#prompt-text'), '42');
    await page.click('#prompt-ok');
    const s = await hashedStatus(page);
    assert.equal(s.hash, nativeHash(['--seed', '42']), 'worklet samples differ from the native render');
    assert.equal(await page.evaluate(() => window.flumbarra.player.context.sampleRate), 44100);
    assert.equal(await page.evaluate(() => location.hash), '#seed=42&harmonics=5,3,2&chorus=3');
    await page.screenshot({ path: path.join(artifacts, 'playing-seed-42.png') });
    await page.close();
  },

  // A link fills the prompt and the settings; Enter answers the prompt; settings typed with the
  // keyboard and Рестарт: the restart is taken up at the next tick, as the native --restart.
  async linkAndRestartAtTheNextTick(browser, base, problems) {
    const page = await openPage(browser, `${base}/index.html?hash-frames=${HASH_FRAMES}#seed=9&harmonics=11,3,2&chorus=4`, problems);
    assert.equal(await value(page, '#prompt-text'), '9');
    assert.deepEqual(await page.$$eval('.spin', (s) => s.map((e) => e.value)), ['11', '3', '2', '4']);
    await page.keyboard.press('Enter');
    await waitFor('a second of sound', async () => ((await status(page))?.framesPlayed ?? 0) > 44100, 60);
    // Keyboard only: the focus is on the first setting after the prompt.
    assert.equal(await page.evaluate(() => document.activeElement.id), 'spinedit1');
    await page.keyboard.down('Control');
    await page.keyboard.press('a');
    await page.keyboard.up('Control');
    await page.keyboard.type('7');
    for (let i = 0; i < 4; ++i) await page.keyboard.press('Tab');
    assert.equal(await page.evaluate(() => document.activeElement.textContent), 'Рестарт');
    const requested = page.evaluate(() => new Promise((resolve) => {
      const port = window.flumbarra.player.node.port;
      port.addEventListener('message', (e) => e.data.type === 'restart-requested' && resolve(e.data));
    }));
    await page.keyboard.press('Enter');
    const { ticksMixed } = await requested;
    const s = await hashedStatus(page);
    assert.equal(s.restartTick, ticksMixed, 'the restart was not taken up at the next tick');
    assert.ok(ticksMixed * 1837 < HASH_FRAMES, `restart tick ${ticksMixed} too late for the comparison`);
    const expected = nativeHash(['--seed', '9', '--harmonics', '11,3,2', '--chorus', '4',
                                 '--restart', `${ticksMixed}:7,3,2,4`]);
    assert.equal(s.hash, expected, 'samples around the restart differ from the native render');
    await page.screenshot({ path: path.join(artifacts, 'after-restart.png') });
    await page.close();
  },

  // Seed 42 and a Рестарт: "Скачать запись" saves a record the native renderer reads and a WAV
  // of its samples; the link "Копировать ссылку" gives replays the session (its restart at its
  // tick) in a new page, sample for sample, as the original play did.
  async sessionLinkAndDownloadReplayTheSession(browser, base, problems) {
    const downloads = fs.mkdtempSync(path.join(artifacts, 'downloads-'));
    const page = await openPage(browser, `${base}/index.html?hash-frames=${HASH_FRAMES}`, problems);
    const cdp = await page.createCDPSession();
    await cdp.send('Page.setDownloadBehavior', { behavior: 'allow', downloadPath: downloads });
    await page.keyboard.type('42');
    await page.keyboard.press('Enter');
    await waitFor('a second of sound', async () => ((await status(page))?.framesPlayed ?? 0) > 44100, 60);
    await page.$eval('#spinedit2', (e) => (e.value = '9'));
    await page.click('#button1');
    await waitFor('the restart taken up and a second after it', async () => {
      const s = await status(page);
      return s.restarts.length === 1 && s.framesHeard > (s.restarts[0].tick * 1837) + 44100;
    }, 60);
    const played = await hashedStatus(page);

    await page.focus('#copy-link');   // keyboard operable: the focused button and Enter
    await page.keyboard.press('Enter');
    const link = await waitFor('the session link', async () => (await value(page, '#session-link')) || null, 30);
    await page.focus('#download');
    await page.keyboard.press('Enter');
    await waitFor('the record saved', async () => (await text(page, '#status')) === 'Запись сохранена', 120);
    const recordPath = path.join(downloads, 'flumbarra-42.json');
    const wavPath = path.join(downloads, 'flumbarra-42.wav');
    const record = await waitFor('both files downloaded', async () => {
      if (!fs.existsSync(recordPath) || !fs.existsSync(wavPath)) return null;
      const r = JSON.parse(fs.readFileSync(recordPath, 'utf8'));
      return fs.statSync(wavPath).size === 44 + 4 * r.frames ? r : null;
    }, 60);
    assert.equal(record.seed_text, '42');
    assert.deepEqual(record.settings, { harmonics: [5, 3, 2], chorus: 3 });
    assert.equal(record.restarts.length, 1);
    assert.deepEqual([record.restarts[0].harmonics, record.restarts[0].chorus], [[5, 9, 2], 3]);
    assert.ok(record.frames >= played.hashedFrames, `${record.frames} frames recorded, ${played.hashedFrames} heard`);
    const native = spawnSync(nativeRender, ['--session', recordPath, '--format', 'raw', '-o', '-'], { maxBuffer: 256 << 20 });
    assert.equal(native.status, 0, native.stderr.toString());
    assert.ok(Buffer.compare(fs.readFileSync(wavPath).subarray(44), native.stdout) === 0,
              'the downloaded WAV differs from the native render of the downloaded record');
    const expected = nativeHash(['--session', recordPath]);
    assert.equal(played.hash, expected, 'the play differs from the native render of its record');
    await page.screenshot({ path: path.join(artifacts, 'session-saved.png') });
    await page.close();

    const fragment = link.slice(link.indexOf('#'));
    // Copied before the download: the same session, heard a little less long.
    const linked = new RegExp(`^#seed=42&harmonics=5,3,2&chorus=3&restarts=${record.restarts[0].tick}:5,9,2,3&frames=(\\d+)$`);
    assert.match(fragment, linked);
    assert.ok(Number(linked.exec(fragment)[1]) >= played.hashedFrames);
    const replay = await openPage(browser, `${base}/index.html?hash-frames=${HASH_FRAMES}${fragment}`, problems);
    assert.equal(await value(replay, '#prompt-text'), '42');
    await replay.keyboard.press('Enter');
    const replayed = await hashedStatus(replay);
    assert.deepEqual(replayed.restarts.map((r) => r.tick), [record.restarts[0].tick]);
    assert.equal(replayed.hash, expected, 'the link does not replay the session');
    await replay.close();
  },

  // Escape answers the prompt as Cancel does: seed 0 plays.
  async escapeGivesSeedZero(browser, base, problems) {
    const page = await openPage(browser, `${base}/index.html#seed=5`, problems);
    await page.keyboard.press('Escape');
    await waitFor('sound', async () => ((await status(page))?.framesPlayed ?? 0) > 0, 60);
    assert.equal(await page.evaluate(() => location.hash), '#seed=0&harmonics=5,3,2&chorus=3');
    await page.close();
  },

  // A bad seed: the window's error text, then the window without sound.
  async badSeedShowsTheErrorAndStaysSilent(browser, base, problems) {
    const page = await openPage(browser, `${base}/index.html`, problems);
    await page.keyboard.type('12abc');
    await page.click('#prompt-ok');
    await page.waitForSelector('#error[open]');
    assert.equal(await text(page, '#error-message'), "'12abc' is not a valid integer value.");
    await page.screenshot({ path: path.join(artifacts, 'bad-seed.png') });
    await page.keyboard.press('Enter');   // the error box's OK
    await page.waitForSelector('#error:not([open])');
    await page.click('#button1');
    await new Promise((r) => setTimeout(r, 500));
    assert.equal(await page.evaluate(() => window.flumbarra.player.context), null, 'an audio context was made');
    await page.close();
  },

  // Hostile links: lists past the record's bounds, and markup where a restart should be, give one
  // message in the status line, as text, and the seed and settings play without the restarts.
  async hostileLinksGiveOneMessage(browser, base, problems) {
    const list = (count, supersededEach = 0) =>
      Array.from({ length: count }, (_, i) => `${i}:${'1,1,1,1~'.repeat(supersededEach)}2,2,2,2`).join(';');
    const markup = '1:<img src=x onerror="window.pwned=1">';
    for (const [restarts, message] of [
      [list(1001), '1001 restarts, more than 1000'],
      [list(22000), '22000 restarts, more than 1000'],    // a 300 KB link
      [list(100000), '100000 restarts, more than 1000'],
      [list(1, 10001), '10001 superseded compositions, more than 10000'],
      [encodeURIComponent(markup), `restart '${markup}' is not TICK:A,B,C,N`],
    ]) {
      const page = await openPage(browser, `${base}/index.html#seed=7&harmonics=5,3,2&chorus=3&restarts=${restarts}&frames=10`,
                                  problems, 180);   // a link of 1.4 MB loads in about 13 s
      await page.keyboard.press('Enter');
      const shown = await waitFor('the message about the link', async () => {
        const t = await text(page, '#status');
        return t.startsWith('Ссылка') ? t : null;
      }, 120);
      assert.equal(shown, `Ссылка на сеанс не читается: ${message}`);
      assert.equal(await page.$$eval('#status *', (e) => e.length), 0, 'markup in the status line');
      assert.equal(await page.evaluate(() => window.pwned), undefined);
      const s = await status(page);
      assert.deepEqual(s.restarts, []);
      assert.equal(await page.evaluate(() => location.hash), '#seed=7&harmonics=5,3,2&chorus=3');
      await page.close();
    }
  },

  // A link whose one restart, far ahead, carries as many superseded compositions as a record may
  // hold; Рестарт supersedes it too. status().restarts has the new restart with every one of
  // them, and "Копировать ссылку" says that the session no longer fits a link rather than make
  // one that would be refused.
  async restartOverAHugeScheduledOne(browser, base, problems) {
    const scheduled = `100000:${'1,1,1,1~'.repeat(LIMITS.superseded)}2,2,2,2`;
    const page = await openPage(browser, `${base}/index.html#seed=7&harmonics=5,3,2&chorus=3&restarts=${scheduled}`, problems, 120);
    await page.keyboard.press('Enter');
    await waitFor('the replay playing', async () => ((await status(page))?.framesPlayed ?? 0) > 0, 120);
    assert.equal(await text(page, '#status'), 'Повтор сеанса: рестартов 1');
    await page.click('#button1');
    const s = await waitFor('the restart taken up', async () => {
      const t = await status(page);
      return t.restarts.length > 0 ? t : null;
    }, 60);
    assert.equal(s.restarts.length, 1);
    assert.deepEqual([s.restarts[0].harmonics, s.restarts[0].chorus], [[5, 3, 2], 3]);
    assert.equal(s.restarts[0].superseded.length, LIMITS.superseded + 1);
    assert.deepEqual(s.restarts[0].superseded.at(-1), { harmonics: [2, 2, 2], chorus: 2 });
    await waitFor('a tick heard after the restart', async () => (await status(page)).framesHeard > (s.restarts[0].tick + 1) * 1837, 60);
    await page.click('#copy-link');
    await waitFor('the copy refused', async () => (await text(page, '#status')) !== 'Повтор сеанса: рестартов 1', 30);
    assert.equal(await text(page, '#status'), 'Ссылка не сделана: 10001 superseded compositions, more than 10000');
    assert.equal(await value(page, '#session-link'), '');
    await page.close();
  },

  // A phone's width (390 px): the error about a 255-digit seed is there whole, its text wrapped
  // inside the dialog, and the dialog inside the screen.
  async longSeedErrorFitsAPhone(browser, base, problems) {
    const page = await openPage(browser, `${base}/index.html`, problems);
    await page.setViewport({ width: 390, height: 844, isMobile: true, hasTouch: true });
    const seed = '9'.repeat(255);
    await page.keyboard.type(seed);
    await page.click('#prompt-ok');
    await page.waitForSelector('#error[open]');
    assert.equal(await text(page, '#error-message'), `'${seed}' is not a valid integer value.`);
    await page.screenshot({ path: path.join(artifacts, 'long-seed-error-390px.png') });
    const boxes = await page.evaluate(() => {
      const box = (e) => e.getBoundingClientRect();
      const dialog = document.getElementById('error');
      const d = box(dialog);
      const style = getComputedStyle(dialog);
      const inner = { left: d.left + parseFloat(style.borderLeftWidth) + parseFloat(style.paddingLeft),
                      right: d.right - parseFloat(style.borderRightWidth) - parseFloat(style.paddingRight) };
      return { viewport: innerWidth, dialog: { left: d.left, right: d.right }, inner,
               lines: [...document.getElementById('error-message').getClientRects()].map((r) => ({ left: r.left, right: r.right })),
               ok: { right: box(document.getElementById('error-ok')).right } };
    });
    assert.ok(boxes.dialog.left >= 0 && boxes.dialog.right <= boxes.viewport, `dialog ${JSON.stringify(boxes.dialog)} off the screen`);
    assert.ok(boxes.lines.length > 1, 'the text is not wrapped');
    for (const line of boxes.lines) {
      assert.ok(line.left >= boxes.inner.left - 0.5 && line.right <= boxes.inner.right + 0.5,
                `a line ${JSON.stringify(line)} runs out of the dialog's box ${JSON.stringify(boxes.inner)}`);
    }
    assert.ok(boxes.ok.right <= boxes.inner.right + 0.5, `the OK button ${JSON.stringify(boxes.ok)} is off the dialog`);
    await page.close();
  },

  // Links are checked like typed input: a bad seed in a link gives the same error.
  async badSeedInALink(browser, base, problems) {
    const page = await openPage(browser, `${base}/index.html#seed=%D0%B4%D0%B0&harmonics=99,0,x&chorus=7`, problems);
    assert.equal(await value(page, '#prompt-text'), 'да');
    assert.deepEqual(await page.$$eval('.spin', (s) => s.map((e) => e.value)), ['11', '1', '1', '4']);
    await page.keyboard.press('Enter');
    await page.waitForSelector('#error[open]');
    assert.equal(await text(page, '#error-message'), "'да' is not a valid integer value.");
    assert.equal(await page.evaluate(() => window.flumbarra.player.context), null);
    await page.close();
  },
};

async function main() {
  fs.mkdirSync(artifacts, { recursive: true });
  let failed = 0;
  // FLUMBARRA_WEB_TESTS=name,name runs only those.
  const only = process.env.FLUMBARRA_WEB_TESTS ? process.env.FLUMBARRA_WEB_TESTS.split(',') : null;
  await withChromium(buildWeb, async (browser, base) => {
    for (const [name, test] of Object.entries(tests)) {
      if (only && !only.includes(name)) continue;
      const problems = [];
      const began = Date.now();
      try {
        await test(browser, base, problems);
        assert.deepEqual(problems, [], 'console errors');
        console.log(`ok   ${name} (${((Date.now() - began) / 1000).toFixed(1)} s)`);
      } catch (e) {
        ++failed;
        console.log(`FAIL ${name}: ${e.stack}\n${problems.join('\n')}`);
      }
    }
  });
  console.log(`screenshots in ${artifacts}`);
  process.exit(failed ? 1 : 0);
}

await main();
