// The page: the seed prompt, the window's four settings and its restart button, and the sound
// through an AudioWorklet that runs the WebAssembly core.
import { FlumbarraCore } from './core.js';
import { CHORUS, HARMONICS, formatLink, parseLink, spinValue } from './link.js';
import {
  formatSessionLink, parseSessionParts, renderSession, sessionBeyondLimits, sessionRecordText, wavBytes,
} from './session.js';

const SAMPLE_RATE = 44100;
const $ = (id) => document.getElementById(id);
const spins = [$('spinedit1'), $('spinedit2'), $('spinedit3'), $('spinedit4')];

// Compiled once; the page's own instance converts the seed text and composes the restarts,
// the worklet's plays.
const moduleReady = fetch('flumbarra-core.wasm')
  .then((r) => r.arrayBuffer())
  .then((b) => WebAssembly.compile(b));
let pageCore = null;
const pageCoreReady = moduleReady.then((module) => FlumbarraCore.create(module)).then((p) => (pageCore = p));

const player = { context: null, node: null, requests: new Map(), nextId: 1, start: null };
// For tests and the curious: the running player and the session heard so far.
window.flumbarra = { player, status: () => ask({ type: 'status' }), session: () => heardSession() };

function limits(spin) {
  return spin === spins[3] ? CHORUS : HARMONICS;
}

function settings() {
  const values = spins.map((s) => spinValue(s.value, limits(s).min, limits(s).max));
  return { harmonics: values.slice(0, 3), chorus: values[3] };
}

function setStatus(text) {
  $('status').textContent = text;
}

// The spin edits: digits, signs and the decimal separator only; a value beyond a limit is
// replaced by that limit when the box loses the focus.
for (const spin of spins) {
  spin.addEventListener('beforeinput', (e) => {
    if (e.data && /[^0-9+\-.,]/.test(e.data)) e.preventDefault();
  });
  spin.addEventListener('blur', () => {
    spin.value = spinValue(spin.value, limits(spin).min, limits(spin).max);
  });
}

function ask(message, transfer = []) {
  if (!player.node) return Promise.resolve(null);
  const id = player.nextId++;
  return new Promise((resolve) => {
    player.requests.set(id, resolve);
    player.node.port.postMessage({ ...message, id }, transfer);
  });
}

async function startSound(seedText, start, restarts) {
  // Made inside the click that closed the prompt: the browser lets it play.
  let context;
  try {
    context = new AudioContext({ sampleRate: SAMPLE_RATE, latencyHint: 'playback' });
  } catch (e) {
    setStatus(`Браузер не даёт частоту ${SAMPLE_RATE} Гц: звука нет`);
    return;
  }
  if (context.sampleRate !== SAMPLE_RATE) {
    // Every sample is made for 44100 Hz; played at another rate the piece would not be itself.
    await context.close();
    setStatus(`Браузер не даёт частоту ${SAMPLE_RATE} Гц: звука нет`);
    return;
  }
  player.context = context;
  const module = await moduleReady;
  await context.audioWorklet.addModule('worklet.js');
  // For tests and benchmarks: ?hash-frames=N hashes the first N frames, ?measure times process().
  const query = new URLSearchParams(location.search);
  const hashFrames = Number(query.get('hash-frames') || 0);
  const measure = query.has('measure');
  const node = new AudioWorkletNode(context, 'flumbarra', {
    numberOfInputs: 0,
    numberOfOutputs: 1,
    outputChannelCount: [2],
    processorOptions: { module, seed: seedText, harmonics: start.harmonics, chorus: start.chorus, restarts, hashFrames, measure },
  });
  node.port.onmessage = (event) => {
    const resolve = player.requests.get(event.data.id);
    player.requests.delete(event.data.id);
    if (resolve) resolve(event.data);
  };
  node.connect(context.destination);
  player.node = node;
  player.start = { seedText, seed: pageCore.parseSeed(seedText).seed, settings: start };
  await context.resume();
  setStatus(restarts.length > 0 ? `Повтор сеанса: рестартов ${restarts.length}` : '');
  $('copy-link').disabled = false;
  $('download').disabled = false;
}

// The session heard so far: the start, the restarts taken up within the frames heard.
async function heardSession() {
  const s = await ask({ type: 'status' });
  if (!s || !player.start) return null;
  const tickFrames = pageCore.tickFrames;
  return {
    ...player.start,
    restarts: s.restarts.filter((r) => r.tick * tickFrames < s.framesHeard),
    frames: s.framesHeard,
  };
}

$('copy-link').addEventListener('click', async () => {
  const session = await heardSession();
  if (!session) return;
  const beyond = sessionBeyondLimits(session);
  if (beyond) {
    setStatus(`Ссылка не сделана: ${beyond}`);
    return;
  }
  const link = `${location.origin}${location.pathname}${formatSessionLink(session)}`;
  $('session-link').value = link;
  try {
    await navigator.clipboard.writeText(link);
    setStatus('Ссылка скопирована');
  } catch {
    $('session-link').select();   // where the clipboard is closed, the link is there to copy by hand
    setStatus('Ссылка в поле «Ссылка на сеанс»');
  }
});

function save(bytes, type, name) {
  const url = URL.createObjectURL(new Blob([bytes], { type }));
  const a = document.createElement('a');
  a.href = url;
  a.download = name;
  document.body.append(a);
  a.click();
  a.remove();
  setTimeout(() => URL.revokeObjectURL(url), 60000);
}

$('download').addEventListener('click', async () => {
  const session = await heardSession();
  if (!session) return;
  const beyond = sessionBeyondLimits(session);
  if (beyond) {
    setStatus(`Запись не сохранена: ${beyond}`);
    return;
  }
  // One at a time: the button waits while the sound heard is rendered again.
  $('download').disabled = true;
  setStatus('Запись готовится…');
  try {
    const module = await moduleReady;
    const samples = await renderSession(() => FlumbarraCore.create(module), session);
    const name = `flumbarra-${session.seed}`;
    save(sessionRecordText(session, 'flumbarra web'), 'application/json', `${name}.json`);
    save(wavBytes(samples), 'audio/wav', `${name}.wav`);
    setStatus('Запись сохранена');
  } catch (e) {
    setStatus(`Запись не сохранена: ${e.message}`);
  } finally {
    $('download').disabled = false;
    $('download').focus();
  }
});

function showError(message) {
  $('error-message').textContent = message;
  const dialog = $('error');
  dialog.showModal();
  return new Promise((resolve) => dialog.addEventListener('close', resolve, { once: true }));
}

// The prompt's answer: OK gives the text, Cancel and Escape give "0".
async function answer(text) {
  // Without a wait when the module is ready, so the sound starts within the click.
  if (!pageCore) await pageCoreReady;
  const parsed = pageCore.parseSeed(text);
  if (!parsed.ok) {
    await showError(parsed.message);   // the window then works without sound
    $('spinedit1').focus();
    return;
  }
  const start = settings();
  // A session link replays its restarts when the seed and settings are still the link's.
  const link = parseLink(location.hash);
  const parts = parseSessionParts(location.hash);
  const same = link.seedText === text && String(link.harmonics) === String(start.harmonics) && link.chorus === start.chorus;
  const restarts = same && !parts.error ? parts.restarts : [];
  history.replaceState(null, '', formatLink(text, start.harmonics, start.chorus));
  // The page's copy of the core starts alike, so that it composes the restarts (its generator
  // draws as the audio thread's would) and the audio thread only takes the cells up.
  pageCore.start(text, start.harmonics, start.chorus);
  if (restarts.length > 0) pageCore.schedule(restarts);
  await startSound(text, start, restarts);
  if (parts.error && player.node) setStatus(`Ссылка на сеанс не читается: ${parts.error}`);
  $('spinedit1').focus();
}

$('button1').addEventListener('click', async () => {
  $('button1').focus();   // a value typed beyond a limit is clamped first
  if (!player.node) return;   // nothing plays: the generator stays where the sound will need it
  const { harmonics, chorus } = settings();
  const cells = pageCore.composeRestart(harmonics, chorus);
  if (cells) await ask({ type: 'restart', cells, settings: { harmonics, chorus } }, [cells.buffer]);
});

function openPrompt() {
  const link = parseLink(location.hash);
  if (link.harmonics) link.harmonics.forEach((v, i) => (spins[i].value = v));
  if (link.chorus) spins[3].value = link.chorus;
  const prompt = $('prompt');
  const field = $('prompt-text');
  field.value = (link.seedText ?? '0').slice(0, field.maxLength);
  let answered = false;
  const once = (text) => {
    if (answered) return;
    answered = true;
    prompt.close();
    answer(text);
  };
  prompt.querySelector('form').addEventListener('submit', (e) => {
    e.preventDefault();
    once(field.value);
  });
  $('prompt-cancel').addEventListener('click', () => once('0'));
  prompt.addEventListener('cancel', (e) => {
    e.preventDefault();
    once('0');
  });
  prompt.showModal();
  field.select();
}

openPrompt();
