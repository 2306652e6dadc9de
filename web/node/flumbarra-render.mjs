#!/usr/bin/env node
// flumbarra-render for machines, on the browser build's WebAssembly core: renders a seed with
// the window's settings and restarts as raw 16-bit little-endian stereo at 44100 Hz.
//
//   node build-web/flumbarra-render.mjs --seed S [--harmonics A,B,C] [--chorus N] --frames F
//        [--restart TICK:A,B,C,N]... -o -|FILE
//
// A restart is composed when the frames before tick TICK have been handed out and taken up as
// that tick is mixed, as the restart button's is: the same samples as the native
// `flumbarra-render --restart`. Bad input exits with status 2 and one line on stderr.
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

import { FlumbarraCore } from './core.js';

const NAME = 'flumbarra-render.mjs';

class UsageError extends Error {}

function wholeNumber(text, what, min, max) {
  if (!/^\d+$/.test(text)) throw new UsageError(`${what}: '${text}' is not a whole number`);
  const value = Number(text);
  if (value < min || value > max) throw new UsageError(`${what}: ${text} is outside ${min}..${max}`);
  return value;
}

function harmonicsOf(text, what) {
  const parts = text.split(',');
  if (parts.length !== 3) throw new UsageError(`${what}: '${text}' is not three numbers A,B,C`);
  return parts.map((p) => wholeNumber(p, what, 1, 11));
}

export function parseArguments(argv) {
  const options = { seed: null, harmonics: [5, 3, 2], chorus: 3, frames: null, restarts: [], output: null };
  for (let i = 0; i < argv.length; ++i) {
    let [flag, value] = argv[i].startsWith('--') && argv[i].includes('=') ? argv[i].split(/=(.*)/s, 2) : [argv[i]];
    const next = () => {
      if (value !== undefined) return value;
      if (i + 1 >= argv.length) throw new UsageError(`${flag} needs a value`);
      return argv[++i];
    };
    switch (flag) {
      case '--seed': options.seed = next(); break;
      case '--harmonics': options.harmonics = harmonicsOf(next(), '--harmonics'); break;
      case '--chorus': options.chorus = wholeNumber(next(), '--chorus', 1, 4); break;
      case '--frames': options.frames = wholeNumber(next(), '--frames', 0, Number.MAX_SAFE_INTEGER); break;
      case '--restart': {
        const text = next();
        const m = /^(\d+):([^,]*,[^,]*,[^,]*),([^,]*)$/.exec(text);
        if (!m) throw new UsageError(`--restart: '${text}' is not TICK:A,B,C,N`);
        const tick = wholeNumber(m[1], '--restart tick', 0, Number.MAX_SAFE_INTEGER);
        const last = options.restarts.at(-1);
        if (last && tick <= last.tick) throw new UsageError(`--restart: tick ${tick} comes after tick ${last.tick}`);
        options.restarts.push({ tick, harmonics: harmonicsOf(m[2], '--restart'), chorus: wholeNumber(m[3], '--restart chorus', 1, 4) });
        break;
      }
      case '-o': case '--output': {
        options.output = next();
        if (options.output === '') throw new UsageError('-o needs a value');
        break;
      }
      default: throw new UsageError(`unknown option '${argv[i]}'`);
    }
  }
  if (options.seed === null) throw new UsageError('--seed is required');
  if (options.frames === null) throw new UsageError('--frames is required');
  if (options.output === null) throw new UsageError('-o is required (- for standard output)');
  return options;
}

// Renders the piece and hands each batch of samples (a Uint8Array it may keep) to `sink`.
// Between batches (about 1.5 s of sound each) it lets the event loop run, so that a stop signal
// is heard, and it ends early, returning false, once `stopped()` says so.
export async function render(core, options, sink, stopped = () => false) {
  core.start(options.seed, options.harmonics, options.chorus);
  const tickFrames = core.tickFrames;
  const batchFills = 64;
  let batch = new Uint8Array(batchFills * core.fillFrames * 4);
  let used = 0;
  let restart = 0;
  for (let left = options.frames; left > 0;) {
    const due = options.restarts[restart];
    if (due && core.framesPlayed === due.tick * tickFrames) {
      core.requestRestart(due.harmonics, due.chorus);
      ++restart;
      continue;
    }
    let n = Math.min(left, core.fillFrames);
    if (due) n = Math.min(n, due.tick * tickFrames - core.framesPlayed);
    core.render(n);
    batch.set(core.fillBytes.subarray(0, 4 * n), used);
    used += 4 * n;
    left -= n;
    if (batch.length - used < 4 * core.fillFrames || left === 0) {
      await sink(batch.subarray(0, used));
      batch = new Uint8Array(batch.length);
      used = 0;
      await new Promise((resolve) => setImmediate(resolve));
      if (stopped()) return false;
    }
  }
  return true;
}

export async function loadCore() {
  const here = path.dirname(fileURLToPath(import.meta.url));
  return new FlumbarraCore(new WebAssembly.Module(fs.readFileSync(path.join(here, 'flumbarra-core.wasm'))));
}

// How the command stops, as the native program does. The first SIGINT or SIGTERM asks it to
// stop: the render stops between two batches, a file being written is removed, and the process
// ends by that signal. A second one ends it at once, and so does a cleanup not finished 1.5 s
// after the first (a write waiting on a reader that reads nothing). A reader that closes its
// end of standard output ends the process quietly by SIGPIPE, as `cat` ends.
const CLEANUP_LIMIT_MS = 1500;
const stop = { signal: null };

function onStopSignal(signal) {
  stop.signal = signal;
  // Without a listener, a signal takes its default action again: the next one ends at once.
  process.off('SIGINT', onStopSignal);
  process.off('SIGTERM', onStopSignal);
  setTimeout(() => endBySignal(signal), CLEANUP_LIMIT_MS).unref();
}

// Ends the process by `signal` with its default action (status 128 + N to a shell).
function endBySignal(signal) {
  const ignore = () => {};
  // Node ignores SIGPIPE from the start; a listener added and taken off again gives the signal
  // its default action back.
  process.on(signal, ignore);
  process.off(signal, ignore);
  process.kill(process.pid, signal);
  process.exit(128 + os.constants.signals[signal]);
}

class OutputError extends Error {}

async function main() {
  let options;
  try {
    options = parseArguments(process.argv.slice(2));
  } catch (e) {
    if (!(e instanceof UsageError)) throw e;
    process.stderr.write(`${NAME}: ${e.message}\n`);
    process.exit(2);
  }
  const core = await loadCore();
  let check;
  try {
    check = core.parseSeed(options.seed);
  } catch (e) {
    check = { ok: false, message: e.message };
  }
  if (!check.ok) {
    process.stderr.write(`${NAME}: --seed: ${check.message}\n`);
    process.exit(2);
  }
  // The output is opened before anything is rendered: one that cannot be written is refused
  // with status 2; one that fails while it is written ends with status 1.
  process.on('SIGINT', onStopSignal);
  process.on('SIGTERM', onStopSignal);
  let output;
  try {
    output = await openOutput(options.output);
  } catch (e) {
    process.stderr.write(`${NAME}: cannot write '${options.output}': ${reason(e)}\n`);
    process.exit(2);
  }
  let written = 0;
  let complete;
  try {
    complete = await render(core, options, async (bytes) => {
      await output.write(bytes);
      written += bytes.length / 4;
    }, () => stop.signal !== null);
    if (complete) output.commit();
  } catch (e) {
    output.discard();
    if (e.code === 'EPIPE') endBySignal('SIGPIPE');
    process.stderr.write(`${NAME}: cannot write '${options.output}': ${reason(e)} (check free space and permissions)\n`);
    process.exit(1);
  }
  if (!complete) {
    output.discard();
    if (options.output === '-') {
      process.stderr.write(`${NAME}: interrupted; ${(written / 44100).toFixed(2)} s went to standard output\n`);
    } else {
      process.stderr.write(`${NAME}: interrupted; no file written\n`);
    }
    endBySignal(stop.signal);
  }
  // A stop signal that came as the last batch went out: the output is whole, and the process
  // still ends by the signal, as the shell's convention has it.
  if (stop.signal !== null) endBySignal(stop.signal);
}

function reason(e) {
  const known = { EISDIR: 'it is a directory', ENOENT: 'No such file or directory', EACCES: 'Permission denied',
                  ENOSPC: 'No space left on device', EROFS: 'Read-only file system', ENOTDIR: 'Not a directory' };
  return e instanceof OutputError && e.message ? e.message : known[e.code] ?? e.message;
}

// The output: write(bytes) (a promise), then commit() once all is written, or discard().
// Standard output takes the samples as they are made. Anything that is not a regular file (a
// device such as /dev/null, a FIFO) is written straight to; a missing path or a regular file is
// written beside the real file (a symbolic link is followed and stays a link) and renamed over
// it when complete, keeping the old file's mode. A FIFO is opened once a reader has it open,
// waited for at most FIFO_READER_WAIT_MS (as the native program), and written without ever
// blocking the event loop, so that a stop signal is heard while a reader is slow or absent.
async function openOutput(name) {
  if (name === '-') {
    // An error comes back through the write's callback; the listener keeps it from also being
    // thrown as an unhandled 'error' event.
    process.stdout.on('error', () => {});
    return {
      write: (bytes) => new Promise((resolve, reject) => process.stdout.write(bytes, (e) => (e ? reject(e) : resolve()))),
      commit() {},
      discard() {},
    };
  }
  if (name.endsWith('/')) throw Object.assign(new OutputError(), { code: 'EISDIR' });
  let existing;
  try {
    existing = fs.statSync(name);
  } catch (e) {
    if (e.code !== 'ENOENT') throw e;
  }
  if (existing?.isDirectory()) throw Object.assign(new OutputError(), { code: 'EISDIR' });
  if (existing?.isFIFO()) {
    const fd = await openFifo(name);
    return {
      write: async (bytes) => writeWithoutBlocking(fd, bytes),
      commit: () => fs.closeSync(fd),
      discard: () => fs.closeSync(fd),
    };
  }
  if (existing && !existing.isFile()) {
    const fd = fs.openSync(name, 'w');
    return {
      write: async (bytes) => writeAll(fd, bytes),
      commit: () => fs.closeSync(fd),
      discard: () => fs.closeSync(fd),
    };
  }
  const target = existing ? fs.realpathSync(name) : name;
  const temporary = path.join(path.dirname(target), `.flr${process.pid}.part`);
  if (existing) fs.accessSync(target, fs.constants.W_OK);
  let fd = fs.openSync(temporary, 'wx', existing ? existing.mode & 0o7777 : 0o666);
  const close = () => {
    if (fd !== undefined) fs.closeSync(fd);
    fd = undefined;
  };
  return {
    write: async (bytes) => writeAll(fd, bytes),
    commit() {
      fs.fsyncSync(fd);
      close();
      fs.renameSync(temporary, target);
    },
    discard() {
      try {
        close();
      } finally {
        fs.rmSync(temporary, { force: true });
      }
    },
  };
}

const FIFO_READER_WAIT_MS = 10000;
const FIFO_POLL_MS = 10;
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// The FIFO opened for writing without blocking, once a reader has it open (ENXIO until then),
// looked at every FIFO_POLL_MS for at most FIFO_READER_WAIT_MS; a stop signal ends the wait.
async function openFifo(name) {
  const flags = fs.constants.O_WRONLY | fs.constants.O_NONBLOCK;
  for (let waited = 0; ; waited += FIFO_POLL_MS) {
    try {
      return fs.openSync(name, flags);
    } catch (e) {
      if (e.code !== 'ENXIO') throw e;
      if (waited >= FIFO_READER_WAIT_MS) throw new OutputError(`no reader opened the FIFO within ${FIFO_READER_WAIT_MS / 1000} s`);
    }
    await sleep(FIFO_POLL_MS);
    if (stop.signal !== null) endBySignal(stop.signal);
  }
}

// Every byte to a descriptor that does not block: a full pipe is tried again every few
// milliseconds, the event loop running meanwhile (the cleanup limit ends a stalled reader).
async function writeWithoutBlocking(fd, bytes) {
  for (let done = 0; done < bytes.length;) {
    try {
      done += fs.writeSync(fd, bytes, done, bytes.length - done);
    } catch (e) {
      if (e.code !== 'EAGAIN') throw e;
      await sleep(2);
    }
  }
}

// Writes every byte, however many calls the descriptor needs.
function writeAll(fd, bytes) {
  for (let done = 0; done < bytes.length;) done += fs.writeSync(fd, bytes, done, bytes.length - done);
}

if (process.argv[1] && fs.realpathSync(process.argv[1]) === fileURLToPath(import.meta.url)) await main();
