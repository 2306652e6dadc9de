/*
 * Scales interleaved stereo samples in place by stream frame number: ApplyFadeSpan trims a block
 * to its span and hands it to ApplyGainRamp, which asks RampGain for the frames between the ramp's
 * two ends.
 */
#include "gain_ramp.h"

#include <algorithm>

double RampGain(const TGainRamp& ramp, int64_t frame) {
    if (ramp.Zero == ramp.Full) return 1.0;
    const double gain = static_cast<double>(frame - ramp.Zero) / static_cast<double>(ramp.Full - ramp.Zero);
    return std::clamp(gain, 0.0, 1.0);
}

void ApplyFadeSpan(int16_t* samples, int64_t frames, int64_t first, const TFadeSpan& span) {
    const int64_t from = std::max(first, span.From), until = std::min(first + frames, span.Until);
    // The trimmed block starts at stream frame from, so gains stay tied to the stream.
    if (from < until) ApplyGainRamp(samples + 2 * (from - first), until - from, from, span.Ramp);
}

void ApplyGainRamp(int16_t* samples, int64_t frames, int64_t first, const TGainRamp& ramp) {
    if (ramp.Zero == ramp.Full) return;
    // Only the frames between the two ends change gain; on the silent side everything is 0.
    const int64_t low = std::min(ramp.Zero, ramp.Full), high = std::max(ramp.Zero, ramp.Full);
    const bool fadeOut = ramp.Zero > ramp.Full;
    for (int64_t i = 0; i < frames; ++i) {
        const int64_t frame = first + i;
        if (frame >= low && frame < high) {
            const double gain = RampGain(ramp, frame);
            samples[2 * i] = static_cast<int16_t>(samples[2 * i] * gain);
            samples[2 * i + 1] = static_cast<int16_t>(samples[2 * i + 1] * gain);
        } else if ((frame >= high) == fadeOut) {
            // With Zero 100 and Full 0, frame 100 is silenced and frame -1 stays untouched; a
            // fade-in silences the frames below low instead.
            samples[2 * i] = samples[2 * i + 1] = 0;
        }
    }
}
