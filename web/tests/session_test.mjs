#!/usr/bin/env node
// The page's sessions without a browser: links that carry restarts (superseded ones too) read
// back as written and refuse what is malformed, and a session rendered by the page's code, with
// the record it writes, equals the native renderer's `--session` of that record.
//
//   node web/tests/session_test.mjs BUILD_WEB NATIVE_RENDER
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';

const [buildWeb, nativeRender] = process.argv.slice(2).map((p) => path.resolve(p));
const { FlumbarraCore } = await import(path.join(buildWeb, 'core.js'));
const { LIMITS, formatSessionLink, parseSessionParts, renderSession, sessionBeyondLimits, sessionRecordText, wavBytes } =
  await import(path.join(buildWeb, 'session.js'));

const module = await WebAssembly.compile(fs.readFileSync(path.join(buildWeb, 'flumbarra-core.wasm')));
const createCore = async () => new FlumbarraCore(module);

// Two clicks within one tick at 40 (the first superseded), then a restart at 300.
const session = {
  seedText: '+0042',
  seed: 42,
  settings: { harmonics: [11, 3, 2], chorus: 4 },
  restarts: [
    { tick: 40, harmonics: [7, 3, 2], chorus: 1, superseded: [{ harmonics: [2, 2, 2], chorus: 2 }] },
    { tick: 300, harmonics: [5, 3, 2], chorus: 3, superseded: [] },
  ],
  frames: 800000,
};

const link = formatSessionLink(session);
assert.equal(link, '#seed=%2B0042&harmonics=11,3,2&chorus=4&restarts=40:2,2,2,2~7,3,2,1;300:5,3,2,3&frames=800000');
assert.deepEqual(parseSessionParts(link), { restarts: session.restarts, frames: 800000 });
assert.deepEqual(parseSessionParts('#seed=1'), { restarts: [], frames: null });
for (const [hash, error] of [
  ['#seed=1&restarts=40:2,2,2', "restart '40:2,2,2' is not TICK:A,B,C,N"],
  ['#seed=1&restarts=40:12,2,2,2', "restart '40:12,2,2,2' is not TICK:A,B,C,N"],
  ['#seed=1&restarts=40:2,2,2,5', "restart '40:2,2,2,5' is not TICK:A,B,C,N"],
  ['#seed=1&restarts=x:2,2,2,2', "restart 'x:2,2,2,2' is not TICK:A,B,C,N"],
  ['#seed=1&restarts=40:2,2,2,2;40:3,3,3,3', 'restart tick 40 is out of order'],
  ['#seed=1&restarts=-1:2,2,2,2', "restart '-1:2,2,2,2' is not TICK:A,B,C,N"],
  ['#seed=1&frames=1e6', "frames '1e6' is not a count"],
  ['#seed=1&frames=99999999999999', "frames '99999999999999' is not a count"],
]) {
  assert.deepEqual(parseSessionParts(hash), { error }, hash);
}

// Hostile links: every list at its bound reads, one past it (or far past it) is refused with one
// message before any item is read, and a message repeats at most 40 characters of the link.
{
  const restartList = (count, supersededEach = 0) =>
    Array.from({ length: count }, (_, i) => `${i}:${'1,1,1,1~'.repeat(supersededEach)}2,2,2,2`).join(';');
  for (const [what, list, expected] of [
    ['restarts at the bound', restartList(LIMITS.restarts), { restarts: LIMITS.restarts }],
    ['restarts one past', restartList(LIMITS.restarts + 1), { error: '1001 restarts, more than 1000' }],
    ['restarts of a 300 KB link', restartList(22000), { error: '22000 restarts, more than 1000' }],
    ['restarts far past', restartList(100000), { error: '100000 restarts, more than 1000' }],
    ['superseded at the bound, on one restart', restartList(1, LIMITS.superseded), { superseded: LIMITS.superseded }],
    ['superseded at the bound, on many', restartList(100, LIMITS.superseded / 100), { superseded: LIMITS.superseded }],
    ['superseded one past, on many', `${restartList(100, LIMITS.superseded / 100)}~3,3,3,3`,
     { error: '10001 superseded compositions, more than 10000' }],
    ['superseded far past', restartList(1, 150000), { error: '150000 superseded compositions, more than 10000' }],
    ['a long bad item', `1:${'9'.repeat(100000)}`, { error: `restart '1:${'9'.repeat(38)}…' is not TICK:A,B,C,N` }],
  ]) {
    const parts = parseSessionParts(`#seed=1&restarts=${list}&frames=10`);
    if (expected.error) assert.deepEqual(parts, { error: expected.error }, what);
    else if (expected.restarts) assert.equal(parts.restarts.length, expected.restarts, what);
    else assert.equal(parts.restarts.reduce((n, r) => n + r.superseded.length, 0), expected.superseded, what);
  }
  assert.equal(LIMITS.fades, 1000);
  assert.equal(LIMITS.gaps, 10000);
  // A session heard, as a link and a record would hold it: the same bounds.
  const heard = (count, supersededEach) => ({ restarts: Array.from({ length: count }, () => ({
    superseded: Array.from({ length: supersededEach }, () => ({ harmonics: [1, 1, 1], chorus: 1 })) })) });
  assert.equal(sessionBeyondLimits(heard(1000, 10)), null);
  assert.equal(sessionBeyondLimits(heard(1001, 0)), '1001 restarts, more than 1000');
  assert.equal(sessionBeyondLimits(heard(1, 10001)), '10001 superseded compositions, more than 10000');
}

// The audio thread's account of the restarts: a Рестарт supersedes a scheduled restart whose list
// of superseded compositions is far longer than any link may carry, and status() still has every
// one of them, then the new restart at the tick that took it up.
{
  let Processor = null;
  globalThis.AudioWorkletProcessor = class { constructor() { this.port = { postMessage: (m) => posted.push(m) }; } };
  globalThis.registerProcessor = (name, c) => (Processor = c);
  const posted = [];
  await import(path.join(buildWeb, 'worklet.js'));
  const start = { seed: '5', harmonics: [5, 3, 2], chorus: 3 };
  const processor = new Processor({ processorOptions: { module, ...start } });
  const many = Array.from({ length: 150000 }, () => ({ harmonics: [1, 1, 1], chorus: 1 }));
  // As the constructor keeps a replayed session's restart that is not taken up yet.
  processor.restarts.push({ tick: 1e9, harmonics: [2, 2, 2], chorus: 2, superseded: many });
  const pageCore = await createCore();
  pageCore.start(start.seed, start.harmonics, start.chorus);
  const cells = pageCore.composeRestart([7, 3, 2], 1);
  processor.onMessage({ type: 'restart', id: 1, cells, settings: { harmonics: [7, 3, 2], chorus: 1 } });
  const quantum = [new Float32Array(128), new Float32Array(128)];
  for (let i = 0; i < 40 && processor.core.restartTick < 0; ++i) processor.process([], [quantum]);
  processor.onMessage({ type: 'status', id: 2 });
  const { restarts } = posted.at(-1);
  assert.equal(restarts.length, 1, 'the restart is not in status().restarts');
  assert.equal(restarts[0].tick, processor.core.restartTick);
  assert.deepEqual([restarts[0].harmonics, restarts[0].chorus], [[7, 3, 2], 1]);
  assert.equal(restarts[0].superseded.length, many.length + 1);
  assert.deepEqual(restarts[0].superseded.at(-1), { harmonics: [2, 2, 2], chorus: 2 });
  delete globalThis.AudioWorkletProcessor;
  delete globalThis.registerProcessor;
}

const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'flumbarra-session-'));
try {
  const recordPath = path.join(dir, 'record.json');
  fs.writeFileSync(recordPath, sessionRecordText(session, 'flumbarra web'));
  const native = spawnSync(nativeRender, ['--session', recordPath, '--format', 'raw', '-o', '-'], { maxBuffer: 64 << 20 });
  assert.equal(native.status, 0, native.stderr.toString());
  const wav = wavBytes(await renderSession(createCore, session));
  assert.equal(wav.length, 44 + 4 * session.frames);
  assert.ok(Buffer.compare(Buffer.from(wav.subarray(44)), native.stdout) === 0, 'the page renders its record otherwise');
  // The WAV header: what a WAV reader needs to play it as what was heard.
  const wavPath = path.join(dir, 'native.wav');
  const nativeWav = spawnSync(nativeRender, ['--session', recordPath, '--frames', '1', '-o', wavPath]);
  assert.equal(nativeWav.status, 0, nativeWav.stderr.toString());
  assert.deepEqual(Buffer.from(wav.subarray(20, 36)), fs.readFileSync(wavPath).subarray(20, 36), 'fmt chunk');
} finally {
  fs.rmSync(dir, { recursive: true, force: true });
}
console.log('ok   session links, records and renders');
