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
const { formatSessionLink, parseSessionParts, renderSession, sessionRecordText, wavBytes } =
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
