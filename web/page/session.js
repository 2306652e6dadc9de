// A listening session on the page: the seed as typed, the settings at the start, each restart
// with the tick it was taken up at (and the compositions it superseded), and the frames heard.
// It travels in a link's fragment, and leaves as the session record the native renderer reads
// (`flumbarra-render --session`) and as a WAV of what was heard.
import { CHORUS, HARMONICS, formatLink } from './link.js';

export const SAMPLE_RATE = 44100;
const MAX_TICK = 1e12;   // the record's own bound on ticks and frames (kMaxSessionTick)

// The record's own bounds on its lists (core/session_record.h: kMaxRecordRestarts,
// kMaxRecordSuperseded, kMaxRecordFades, kMaxRecordGaps), so that a link holds no more than a
// record file may. A link carries no fades or gaps; the two are here so the numbers stay together.
export const LIMITS = Object.freeze({ restarts: 1000, superseded: 10000, fades: 1000, gaps: 10000 });

// At most this many characters of a link's text are repeated in a message about it.
const ECHO_CHARS = 40;

function echo(text) {
  return text.length > ECHO_CHARS ? `${text.slice(0, ECHO_CHARS)}…` : text;
}

// How many times `char` occurs in `text`, without splitting it.
function occurrences(text, char) {
  let count = 0;
  for (let at = text.indexOf(char); at !== -1; at = text.indexOf(char, at + 1)) ++count;
  return count;
}

// Settings as the link writes them: "A,B,C,N".
function formatSettings(s) {
  return `${s.harmonics.join(',')},${s.chorus}`;
}

function parseSettings(text) {
  const parts = text.split(',');
  if (parts.length !== 4 || !parts.every((p) => /^\d{1,2}$/.test(p))) return null;
  const [a, b, c, n] = parts.map(Number);
  const inRange = (v, l) => v >= l.min && v <= l.max;
  if (![a, b, c].every((v) => inRange(v, HARMONICS)) || !inRange(n, CHORUS)) return null;
  return { harmonics: [a, b, c], chorus: n };
}

// What keeps a session heard from a link and a record, which would be refused when read back:
// a list beyond the record's bounds. Null when there is nothing.
export function sessionBeyondLimits(session) {
  if (session.restarts.length > LIMITS.restarts) return `${session.restarts.length} restarts, more than ${LIMITS.restarts}`;
  const superseded = session.restarts.reduce((n, r) => n + r.superseded.length, 0);
  if (superseded > LIMITS.superseded) return `${superseded} superseded compositions, more than ${LIMITS.superseded}`;
  return null;
}

// The fragment: the seed link, then "&restarts=T:A,B,C,N;..." (a restart's superseded
// compositions before its own, joined by "~") and "&frames=F".
export function formatSessionLink(session) {
  let link = formatLink(session.seedText, session.settings.harmonics, session.settings.chorus);
  if (session.restarts.length > 0) {
    const items = session.restarts.map((r) => `${r.tick}:${[...r.superseded, r].map(formatSettings).join('~')}`);
    link += `&restarts=${items.join(';')}`;
  }
  return `${link}&frames=${session.frames}`;
}

// The restarts and frames of a fragment: {restarts, frames} (frames null when absent), or
// {error} naming what is wrong; a fragment without them gives no restarts. The lists' lengths
// are checked before any of their items is read.
export function parseSessionParts(hash) {
  const params = new URLSearchParams(String(hash).replace(/^#/, '').replace(/\+/g, '%2B'));
  const restarts = [];
  const text = params.get('restarts');
  if (text !== null && text !== '') {
    const count = occurrences(text, ';') + 1;
    if (count > LIMITS.restarts) return { error: `${count} restarts, more than ${LIMITS.restarts}` };
    const superseded = occurrences(text, '~');
    if (superseded > LIMITS.superseded) return { error: `${superseded} superseded compositions, more than ${LIMITS.superseded}` };
    for (const item of text.split(';')) {
      const m = /^(\d{1,13}):(.+)$/.exec(item);
      const settings = m ? m[2].split('~').map(parseSettings) : [null];
      const tick = m ? Number(m[1]) : NaN;
      if (!m || settings.includes(null) || tick > MAX_TICK) return { error: `restart '${echo(item)}' is not TICK:A,B,C,N` };
      if (restarts.length > 0 && tick <= restarts.at(-1).tick) return { error: `restart tick ${tick} is out of order` };
      const own = settings.pop();
      restarts.push({ tick, harmonics: own.harmonics, chorus: own.chorus, superseded: settings });
    }
  }
  const f = params.get('frames');
  if (f !== null && !(/^\d{1,13}$/.test(f) && Number(f) <= MAX_TICK)) return { error: `frames '${echo(f)}' is not a count` };
  return { restarts, frames: f === null ? null : Number(f) };
}

// The session record as JSON text, field for field as the native programs write it.
export function sessionRecordText(session, program) {
  const settings = (s) => ({ harmonics: [...s.harmonics], chorus: s.chorus });
  const record = {
    version: 1,
    program,
    seed_text: session.seedText,
    seed: session.seed,
    settings: settings(session.settings),
    restarts: session.restarts.map((r) => {
      const item = { tick: r.tick, ...settings(r) };
      if (r.superseded.length > 0) item.superseded = r.superseded.map(settings);
      return item;
    }),
    frames: session.frames,
  };
  return `${JSON.stringify(record, null, 2)}\n`;
}

// What was heard, rendered again in a copy of the core of its own: interleaved 16-bit stereo.
export async function renderSession(createCore, session) {
  const core = await createCore();
  core.start(session.seedText, session.settings.harmonics, session.settings.chorus);
  core.schedule(session.restarts);
  const samples = new Int16Array(2 * session.frames);
  for (let at = 0; at < session.frames; at += core.fillFrames) {
    // About 6 s of sound at a time, then the page's other work (a long session takes a while).
    if (at > 0 && at % (256 * core.fillFrames) === 0) await new Promise((resolve) => setTimeout(resolve, 0));
    const n = Math.min(core.fillFrames, session.frames - at);
    core.render(n);
    samples.set(core.fill.subarray(0, 2 * n), 2 * at);
  }
  return samples;
}

// A canonical 44-byte-header PCM WAV: 16-bit stereo at 44100 Hz.
export function wavBytes(samples) {
  const data = samples.length * 2;
  const bytes = new Uint8Array(44 + data);
  const view = new DataView(bytes.buffer);
  const text = (at, s) => [...s].forEach((c, i) => view.setUint8(at + i, c.charCodeAt(0)));
  text(0, 'RIFF');
  view.setUint32(4, 36 + data, true);
  text(8, 'WAVE');
  text(12, 'fmt ');
  view.setUint32(16, 16, true);
  view.setUint16(20, 1, true);   // PCM
  view.setUint16(22, 2, true);
  view.setUint32(24, SAMPLE_RATE, true);
  view.setUint32(28, SAMPLE_RATE * 4, true);
  view.setUint16(32, 4, true);
  view.setUint16(34, 16, true);
  text(36, 'data');
  view.setUint32(40, data, true);
  for (let i = 0; i < samples.length; ++i) view.setInt16(44 + 2 * i, samples[i], true);
  return bytes;
}
