// The audio thread of the page: the WebAssembly core instantiated in the worklet scope, played
// quantum by quantum. process() only copies samples (QuantumFeeder); restarts and status
// requests arrive as messages between quanta, and status goes back only when asked for.
import { FlumbarraCore } from './core.js';
import { QuantumFeeder } from './feeder.js';

class FlumbarraProcessor extends AudioWorkletProcessor {
  constructor(options) {
    super();
    const o = options.processorOptions;
    this.core = new FlumbarraCore(o.module);
    this.core.start(o.seed, o.harmonics, o.chorus);
    // The session's restarts as heard: a replayed session's own, then each one offered here,
    // its tick filled in once a tick has taken it up.
    const restarts = o.restarts || [];
    if (restarts.length > 0) this.core.schedule(restarts);
    this.restarts = restarts.map((r) => ({ ...r, superseded: [...r.superseded] }));
    this.offered = null;   // the entry whose piece is on offer
    this.lastTaken = -1;
    this.feeder = new QuantumFeeder(this.core, o.hashFrames || 0);
    // On request, the time process() takes: the finest clock the scope offers (a worklet may
    // have only Date.now(), whose millisecond steps still average out over many quanta).
    this.clock = o.measure ? (globalThis.performance ? () => globalThis.performance.now() : Date.now) : null;
    this.clockName = globalThis.performance ? 'performance.now' : 'Date.now';
    this.processMs = 0;
    this.quanta = 0;
    this.port.onmessage = (event) => this.onMessage(event.data);
  }

  // Fills in the tick of the offered restart once a tick has taken it up.
  noteTakenUp() {
    const tick = this.core.restartTick;
    if (this.offered !== null && tick !== this.lastTaken) {
      this.offered.tick = tick;
      this.offered = null;
    }
    this.lastTaken = tick;
  }

  // A restart offered: one still on offer, and the scheduled ones not yet taken up (an offer
  // cancels them), were composed before it and are superseded by it.
  // The new entry is made whole first and the list changed only then, so that nothing that
  // can throw runs between taking the superseded entries off and putting the new one on.
  noteOffered(settings) {
    const ticksMixed = this.core.ticksMixed;
    let keep = this.restarts.length;
    while (keep > 0) {
      const last = this.restarts[keep - 1];
      if (last !== this.offered && (last.tick === null || last.tick < ticksMixed)) break;
      --keep;
    }
    const superseded = [];
    for (let i = keep; i < this.restarts.length; ++i) {
      const r = this.restarts[i];
      for (const s of r.superseded) superseded.push(s);
      superseded.push({ harmonics: r.harmonics, chorus: r.chorus });
    }
    const entry = { tick: null, harmonics: settings.harmonics, chorus: settings.chorus, superseded };
    this.restarts.length = keep;
    this.restarts.push(entry);
    this.offered = entry;
  }

  onMessage(message) {
    this.noteTakenUp();
    if (message.type === 'restart') {
      // Composed on the page's thread; offered here, between two quanta, to the next tick.
      const ticksMixed = this.core.ticksMixed;
      this.core.offerRestart(message.cells);
      this.noteOffered(message.settings);
      this.port.postMessage({ type: 'restart-requested', id: message.id, ticksMixed });
    } else if (message.type === 'status') {
      this.port.postMessage({
        type: 'status',
        id: message.id,
        framesPlayed: this.core.framesPlayed,
        ticksMixed: this.core.ticksMixed,
        restartTick: this.core.restartTick,
        hash: this.feeder.hash,
        hashedFrames: this.feeder.hashedFrames,
        framesHeard: this.feeder.handedOut,
        restarts: this.restarts.filter((r) => r.tick !== null),
        processMs: this.processMs,
        quanta: this.quanta,
        clock: this.clockName,
      });
    }
  }

  process(inputs, outputs) {
    const channels = outputs[0];
    if (this.clock === null) {
      this.feeder.fill(channels[0], channels[1]);
      return true;
    }
    const began = this.clock();
    this.feeder.fill(channels[0], channels[1]);
    this.processMs += this.clock() - began;
    ++this.quanta;
    return true;
  }
}

registerProcessor('flumbarra', FlumbarraProcessor);
