// Feeds the render quanta of the audio thread (128 frames, one float array per channel) from the
// core's 1024-frame fills, sample for sample. Every buffer exists before the first quantum;
// filling a quantum allocates nothing.

const FULL_SCALE = 32768;   // a 16-bit sample s plays as s / 32768

export class QuantumFeeder {
  // `hashFrames`: the first frames handed out are hashed (32-bit FNV-1a over their little-endian
  // bytes), so that a test can compare them with the native render without moving the samples.
  constructor(core, hashFrames = 0) {
    this.core = core;
    this.fillFrames = core.fillFrames;
    this.at = this.fillFrames;   // frames of the current fill already handed out
    this.hash = 0x811c9dc5;
    this.hashFrames = hashFrames;
    this.hashedFrames = 0;
    this.handedOut = 0;   // frames handed to the audio device
  }

  // Writes frames.length samples into left and right (Float32Array).
  fill(left, right) {
    const n = left.length;
    let fill = this.core.fill;
    for (let i = 0; i < n; ++i) {
      if (this.at === this.fillFrames) {
        this.core.render(this.fillFrames);
        fill = this.core.fill;
        this.at = 0;
        if (this.hashedFrames < this.hashFrames) this.hashFill();
      }
      left[i] = fill[2 * this.at] / FULL_SCALE;
      right[i] = fill[2 * this.at + 1] / FULL_SCALE;
      ++this.at;
    }
    this.handedOut += n;
  }

  hashFill() {
    const frames = Math.min(this.fillFrames, this.hashFrames - this.hashedFrames);
    const bytes = this.core.fillBytes;
    let h = this.hash;
    for (let i = 0; i < 4 * frames; ++i) h = Math.imul(h ^ bytes[i], 0x01000193);
    this.hash = h >>> 0;
    this.hashedFrames += frames;
  }
}
