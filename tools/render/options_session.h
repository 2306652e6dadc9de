// The music the command line asks for: its seed, settings and restarts (typed or read from a
// session record), with the sleep timer's fade where one is set.
#pragma once

#include <memory>

#include "render_options.h"
#include "render_session.h"

inline std::unique_ptr<TRenderSession> MakeRenderSession(const TRenderOptions& options) {
    auto session = std::make_unique<TRenderSession>(options.Seed, options.Settings, options.Restarts);
    for (const TFadeSpan& fade : options.Fades) session->AddFade(fade);
    if (options.SleepEnd) session->AddFade(SleepFadeSpan(0, *options.SleepEnd));
    session->SetGaps(options.Gaps);
    return session;
}
