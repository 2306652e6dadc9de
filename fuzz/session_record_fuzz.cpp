// Fuzz target for the session record reader: any bytes give either a record or one short line
// naming what is wrong, never a crash (scripts/fuzz.sh gives it deep, wide and long texts and
// a real run's stack). An accepted record keeps its promises (version 1, settings in
// bounds, ticks strictly increasing, counts in range, gaps in order and within the frames) and
// reads back unchanged from the text the writer makes of it.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "session_record.h"

namespace {

[[noreturn]] void Broken(const char* promise) {
    std::fprintf(stderr, "broken promise: %s\n", promise);
    std::abort();
}

bool InBounds(const TComposerSettings& s) {
    for (int32_t h : s.Harmonics)
        if (h < kMinHarmonics || h > kMaxHarmonics) return false;
    return s.Chorus >= kMinChorus && s.Chorus <= kMaxChorus;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const TSessionReadResult read = ParseSessionRecord(text);
    if (!read.Record) {
        if (read.Error.empty()) Broken("a rejected record names no fault");
        if (read.Error.find('\n') != std::string::npos) Broken("the fault takes more than one line");
        // A quote is at most kMaxQuotedChars characters (6 bytes each escaped) with the words around it.
        if (read.Error.size() > 8 * kMaxQuotedChars + 200) Broken("the fault quotes too much of the text");
        return 0;
    }
    const TSessionRecord& r = *read.Record;
    if (!read.Error.empty()) Broken("an accepted record comes with a fault");
    if (r.Version != kSessionFormatVersion) Broken("version other than 1 accepted");
    if (r.Frames < 0 || r.Frames > kMaxSessionFrames) Broken("frame count out of range");
    if (!InBounds(r.Settings)) Broken("start settings out of bounds");
    if (text.size() > kMaxRecordBytes) Broken("a text larger than 16 MiB accepted");
    if (r.Restarts.size() > kMaxRecordRestarts) Broken("more restarts than the limit");
    if (r.Fades.size() > kMaxRecordFades) Broken("more fades than the limit");
    if (r.Gaps.size() > kMaxRecordGaps) Broken("more gaps than the limit");
    if (r.SeedText.size() > kMaxRecordText || r.Program.size() > kMaxRecordText) Broken("a text past its limit");
    size_t superseded = 0;
    for (const TRestartRequest& restart : r.Restarts) superseded += restart.Superseded.size();
    if (superseded > kMaxRecordSuperseded) Broken("more superseded compositions than the limit");
    for (size_t i = 0; i < r.Restarts.size(); ++i) {
        const TRestartRequest& restart = r.Restarts[i];
        if (restart.Tick < 0 || restart.Tick > kMaxSessionTick) Broken("tick out of range");
        if (i > 0 && restart.Tick <= r.Restarts[i - 1].Tick) Broken("ticks not strictly increasing");
        if (!InBounds(restart.Settings)) Broken("restart settings out of bounds");
        for (const TComposerSettings& s : restart.Superseded)
            if (!InBounds(s)) Broken("superseded settings out of bounds");
    }
    int64_t skipped = 0;
    for (size_t i = 0; i < r.Gaps.size(); ++i) {
        const TSessionGap& gap = r.Gaps[i];
        if (gap.Heard < 0 || gap.Skipped < 0 || !(gap.Seconds >= 0.0)) Broken("gap count out of range");
        if (i > 0 && gap.Heard < r.Gaps[i - 1].Heard) Broken("gaps out of order");
        skipped += gap.Skipped;
        if (gap.Heard + skipped > r.Frames) Broken("a gap past the record's frames");
    }
    if (HeardFrames(r) < 0) Broken("more frames skipped than handed out");
    const std::string written = SessionRecordText(r);
    const TSessionReadResult again = ParseSessionRecord(written);
    if (!again.Record) Broken("the writer's text of an accepted record is rejected");
    if (SessionRecordText(*again.Record) != written) Broken("the record changes on a second round trip");
    return 0;
}
