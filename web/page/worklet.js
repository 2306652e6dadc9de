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
    this.feeder = new QuantumFeeder(this.core, o.hashFrames || 0);
    // On request, the time process() takes: the finest clock the scope offers (a worklet may
    // have only Date.now(), whose millisecond steps still average out over many quanta).
    this.clock = o.measure ? (globalThis.performance ? () => globalThis.performance.now() : Date.now) : null;
    this.clockName = globalThis.performance ? 'performance.now' : 'Date.now';
    this.processMs = 0;
    this.quanta = 0;
    this.port.onmessage = (event) => this.onMessage(event.data);
  }

  onMessage(message) {
    if (message.type === 'restart') {
      // Composed on the page's thread; offered here, between two quanta, to the next tick.
      const ticksMixed = this.core.ticksMixed;
      this.core.offerRestart(message.cells);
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
