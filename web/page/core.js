// The core's WebAssembly module (flumbarra-core.wasm) and its C interface, for the page, the
// AudioWorklet and Node alike. One synth per instance; nothing here allocates once it runs.

const FILL_FRAMES = 1024;

// The module imports only a few system calls, none of which the core uses while it renders.
function systemImports() {
  const unused = (name) => () => {
    throw new Error(`flumbarra-core: unexpected call to ${name}`);
  };
  return {
    env: { emscripten_notify_memory_growth: () => {} },
    wasi_snapshot_preview1: {
      clock_time_get: unused('clock_time_get'),
      proc_exit: (code) => {
        throw new Error(`flumbarra-core: stopped with status ${code}`);
      },
    },
  };
}

function utf8Bytes(text) {
  if (typeof TextEncoder !== 'undefined') return new TextEncoder().encode(text);
  return Uint8Array.from(unescape(encodeURIComponent(text)), (c) => c.charCodeAt(0));
}

function utf8Text(bytes) {
  if (typeof TextDecoder !== 'undefined') return new TextDecoder().decode(bytes);
  return decodeURIComponent(escape(String.fromCharCode(...bytes)));
}

export class FlumbarraCore {
  // From a compiled WebAssembly.Module, synchronously (worklet, Node).
  constructor(module, instance = new WebAssembly.Instance(module, systemImports())) {
    this.api = instance.exports;
    this.api._initialize();
    this.memory = this.api.memory;
    this.buffer = null;
    this.fillFrames = this.api.flb_fill_frames();
    if (this.fillFrames !== FILL_FRAMES) throw new Error('flumbarra-core: unexpected fill size');
    this.views();
  }

  // Asynchronously (the page's main thread, where a synchronous instantiation is refused).
  static async create(module) {
    return new FlumbarraCore(module, await WebAssembly.instantiate(module, systemImports()));
  }

  // Views of the module's memory, made again only when the memory grew.
  views() {
    if (this.buffer !== this.memory.buffer) {
      this.buffer = this.memory.buffer;
      this.fill = new Int16Array(this.buffer, this.api.flb_fill_buffer(), 2 * FILL_FRAMES);
      this.fillBytes = new Uint8Array(this.buffer, this.api.flb_fill_buffer(), 4 * FILL_FRAMES);
    }
  }

  // The text buffer holds 1023 bytes: the prompt's 255 characters in any script.
  writeText(text) {
    const bytes = utf8Bytes(text);
    if (bytes.length > 1023) throw new RangeError('the text is longer than 1023 bytes');
    const at = this.api.flb_text_buffer();
    const heap = new Uint8Array(this.memory.buffer);
    heap.set(bytes, at);
    heap[at + bytes.length] = 0;
  }

  message() {
    const heap = new Uint8Array(this.memory.buffer);
    const at = this.api.flb_message();
    let end = at;
    while (heap[end] !== 0) ++end;
    return utf8Text(heap.subarray(at, end));
  }

  // The seed text as the seed prompt takes it: {ok: true, seed} or {ok: false, message}.
  parseSeed(text) {
    this.writeText(text);
    const out = this.api.malloc(4);
    try {
      const ok = this.api.flb_parse_seed(out) === 1;
      return ok ? { ok, seed: new Int32Array(this.memory.buffer, out, 1)[0] } : { ok, message: this.message() };
    } finally {
      this.api.free(out);
    }
  }

  // Starts the synth; throws with the core's message for a bad seed or settings.
  start(seedText, harmonics, chorus) {
    this.writeText(String(seedText));
    const status = this.api.flb_start(harmonics[0], harmonics[1], harmonics[2], chorus);
    this.views();
    if (status !== 0) throw new Error(this.message());
  }

  // Renders `frames` (0..1024) frames into this.fill (interleaved 16-bit stereo).
  render(frames) {
    this.api.flb_render(frames);
    this.views();
  }

  // The restart composed here and played in one step (a single copy of the core: Node).
  requestRestart(harmonics, chorus) {
    this.api.flb_request_restart(harmonics[0], harmonics[1], harmonics[2], chorus);
  }

  // The restart's first half in the page's copy: the new piece's cells, as bytes of their own
  // (null without a synth).
  composeRestart(harmonics, chorus) {
    const count = this.api.flb_compose_restart(harmonics[0], harmonics[1], harmonics[2], chorus);
    if (count < 0) return null;
    const bytes = count * this.api.flb_piece_cell_bytes();
    return new Uint8Array(this.memory.buffer, this.api.flb_piece_cells(), bytes).slice();
  }

  // Its second half in the audio thread's copy: the cells offered to the next tick.
  offerRestart(cells) {
    const size = this.api.flb_piece_cell_bytes();
    if (cells.length % size !== 0) throw new Error('flumbarra-core: not a whole number of cells');
    new Uint8Array(this.memory.buffer).set(cells, this.api.flb_piece_cells());
    if (this.api.flb_offer_restart(cells.length / size) !== 1) throw new Error('flumbarra-core: piece refused');
  }

  // A replayed session's restarts ([{tick, harmonics, chorus, superseded: [{harmonics, chorus}]}],
  // ticks increasing), after start() and before anything renders; throws when the core refuses.
  schedule(restarts) {
    for (const r of restarts) {
      this.api.flb_schedule_add(r.tick, r.harmonics[0], r.harmonics[1], r.harmonics[2], r.chorus);
      for (const s of r.superseded) this.api.flb_schedule_supersede(s.harmonics[0], s.harmonics[1], s.harmonics[2], s.chorus);
    }
    const status = this.api.flb_schedule_commit();
    this.views();
    if (status !== 0) throw new Error('flumbarra-core: restarts refused');
  }

  get framesPlayed() { return this.api.flb_frames_played(); }
  get ticksMixed() { return this.api.flb_ticks_mixed(); }
  get restartTick() { return this.api.flb_restart_tick(); }
  get tickFrames() { return this.api.flb_tick_frames(); }
}
