/*
 * Runs one synth per module instance behind plain C functions, with global buffers that JavaScript
 * reads and writes in place. Seed text goes into the text buffer, a start builds the synth, and
 * each render call fills the same sample buffer, mixing ticks on the way. Restarts reach the
 * engine through the exchange: composed here, handed over as cells from another copy, or scheduled
 * as a list before the first render.
 */
#include "flumbarra_web.h"

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "piece_exchange.h"
#include "seed_text.h"
#include "startup.h"

namespace {

// UTF-8 takes at most four bytes a character: 255 * 4 + 1 = 1021.
constexpr int kWebTextBytes = 1024;   // the prompt's 255 characters in UTF-8, and the NUL

// The synth, its restart hand-over and the position counters of one module instance.
struct TWebSynth {
    std::unique_ptr<TFlumbarraSynth> Synth;
    TPieceExchange Exchange;
    int64_t Ticks = 0;          // ticks mixed since start-up
    int64_t RestartTick = -1;   // tick at which the last restart was taken up

    // The engine's OnTick: the exchange takes up an offered piece, then the column plays.
    void OnTick() {
        // Has to be read before the exchange ticks, as that call takes the offer up. The counter
        // is raised last, so RestartTick is the zero-based number of the tick being mixed.
        const bool pending = Exchange.Pending();
        Exchange.Tick();
        if (pending) RestartTick = Ticks;
        ++Ticks;
    }
};

char gText[kWebTextBytes];
std::string gMessage;
std::unique_ptr<TWebSynth> gWeb;
alignas(16) int16_t gFill[2 * kFillFrames];
TPiece gPiece;   // a restart's cells on their way between two copies of the core
std::vector<TRestartRequest> gSchedule;   // a replayed session's restarts, gathered before the sound

TComposerSettings Settings(int32_t h1, int32_t h2, int32_t h3, int32_t chorus) {
    TComposerSettings s;
    s.Harmonics[0] = h1;
    s.Harmonics[1] = h2;
    s.Harmonics[2] = h3;
    s.Chorus = chorus;
    return s;
}

// The length is bounded by the buffer, so a text that fills it without a NUL is still read within
// it.
std::string_view Text() { return std::string_view(gText, strnlen(gText, kWebTextBytes)); }

}  // namespace

extern "C" {

char* flb_text_buffer(void) { return gText; }

const char* flb_message(void) { return gMessage.c_str(); }

int32_t flb_parse_seed(int32_t* seed) {
    const std::optional<int32_t> value = ParseWholeNumber(Text());
    if (!value) {
        gMessage = NotAWholeNumberMessage(Text());
        return 0;
    }
    *seed = *value;
    gMessage.clear();
    return 1;
}

int32_t flb_start(int32_t h1, int32_t h2, int32_t h3, int32_t chorus) {
    int32_t seed = 0;
    if (!flb_parse_seed(&seed)) return 1;
    const TComposerSettings settings = Settings(h1, h2, h3, chorus);
    if (!SettingsInRange(settings)) {
        gMessage = "harmonics must be 1..11 and chorus 1..4";
        return 2;
    }
    gWeb.reset();   // one grid at a time
    auto web = std::make_unique<TWebSynth>();
    web->Synth = StartSynth(seed, settings);
    web->Exchange.Attach(*web->Synth);
    // The callback keeps a raw pointer. Moving the unique_ptr into gWeb leaves the object at its
    // address, so the pointer holds as long as gWeb does.
    web->Synth->Engine.OnTick = TEvent::Bind<&TWebSynth::OnTick>(web.get());
    gWeb = std::move(web);
    return 0;
}

int16_t* flb_fill_buffer(void) { return gFill; }

int32_t flb_fill_frames(void) { return kFillFrames; }

void flb_render(int32_t frames) {
    if (!gWeb || frames <= 0) return;
    // A larger request is cut to the size of gFill.
    gWeb->Synth->Engine.Render(gFill, frames < kFillFrames ? frames : kFillFrames);
}

void flb_request_restart(int32_t h1, int32_t h2, int32_t h3, int32_t chorus) {
    if (gWeb) gWeb->Exchange.ComposeRestart(Settings(h1, h2, h3, chorus));
}

int32_t flb_compose_restart(int32_t h1, int32_t h2, int32_t h3, int32_t chorus) {
    if (!gWeb) return -1;
    ComposeRestartPiece(gWeb->Synth->Composer, Settings(h1, h2, h3, chorus), gPiece);
    return gPiece.Count;
}

int32_t flb_offer_restart(int32_t count) {
    if (!gWeb || count < 0 || count > kMaxPieceCells) return 0;
    // The cells may have been written straight into the buffer by the caller, so the count comes
    // from outside and is checked first.
    gPiece.Count = count;
    return gWeb->Exchange.OfferRestart(gPiece) ? 1 : 0;
}

void* flb_piece_cells(void) { return gPiece.Cells.data(); }

int32_t flb_piece_cell_bytes(void) { return static_cast<int32_t>(sizeof(TStepCellWrite)); }

double flb_frames_played(void) { return gWeb ? static_cast<double>(gWeb->Synth->Engine.PlayPos) : 0.0; }

double flb_ticks_mixed(void) { return gWeb ? static_cast<double>(gWeb->Ticks) : 0.0; }

double flb_restart_tick(void) { return gWeb ? static_cast<double>(gWeb->RestartTick) : -1.0; }

void flb_schedule_add(double tick, int32_t h1, int32_t h2, int32_t h3, int32_t chorus) {
    TRestartRequest request;
    // The cast drops any fraction; order and range are checked at commit.
    request.Tick = static_cast<int64_t>(tick);
    request.Settings = Settings(h1, h2, h3, chorus);
    gSchedule.push_back(request);
}

void flb_schedule_supersede(int32_t h1, int32_t h2, int32_t h3, int32_t chorus) {
    if (!gSchedule.empty()) gSchedule.back().Superseded.push_back(Settings(h1, h2, h3, chorus));
}

int32_t flb_schedule_commit(void) {
    int32_t status = 0;
    int64_t last = -1;
    // One bad entry refuses the whole list. Starting from -1 lets tick 0 through; ticks 0, 4, 9
    // pass, while 4, 4 fails.
    for (const TRestartRequest& r : gSchedule)
        if (r.Tick <= last || !SettingsInRange(r.Settings)) status = 1; else last = r.Tick;
    if (status == 0 && gWeb) gWeb->Exchange.Schedule(gSchedule); else if (!gWeb) status = 1;
    // Cleared on refusal too, so the next list starts empty.
    gSchedule.clear();
    return status;
}

int32_t flb_tick_frames(void) { return TickFramesFor(kAppTempo, kAppSampleRate); }

}  // extern "C"
