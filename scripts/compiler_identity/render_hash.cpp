// Renders seed 42 with settings 11,11,11 and 4 for FRAMES frames (raw s16le) with the reference
// renderer and with the fast one on every instruction set this processor runs, one file each:
// <dir>/reference.raw and <dir>/fast-<target>.raw.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "fast_voice_lanes.h"
#include "startup.h"

namespace {

bool RenderToFile(const std::string& path, bool reference, int64_t frames) {
    auto synth = StartSynth(42, TComposerSettings{{11, 11, 11}, 4});
    synth->Engine.UseReferenceRenderer = reference;
    std::FILE* out = std::fopen(path.c_str(), "wb");
    if (!out) return false;
    std::vector<int16_t> buffer(2 * kFillFrames);
    bool ok = true;
    for (int64_t done = 0; done < frames && ok; done += kFillFrames) {
        const int32_t n = static_cast<int32_t>(std::min<int64_t>(kFillFrames, frames - done));
        synth->Engine.Render(buffer.data(), n);
        ok = std::fwrite(buffer.data(), sizeof(int16_t), 2 * static_cast<size_t>(n), out) == 2 * static_cast<size_t>(n);
    }
    return std::fclose(out) == 0 && ok;
}

}  // namespace

int main(int argc, char** argv) {
    const long long frames = argc == 3 ? std::atoll(argv[2]) : 0;
    if (frames <= 0) {
        std::fprintf(stderr, "usage: render_hash DIRECTORY FRAMES\n");
        return 2;
    }
    const std::string dir = argv[1];
    bool ok = RenderToFile(dir + "/reference.raw", true, frames);
    for (int64_t target : FastKernelTargets()) {
        ForceFastKernelTarget(target);
        ok = ok && RenderToFile(dir + "/fast-" + FastKernelTargetName(target) + ".raw", false, frames);
    }
    ForceFastKernelTarget(0);
    if (!ok) std::fprintf(stderr, "render_hash: cannot write into %s\n", dir.c_str());
    return ok ? 0 : 1;
}
