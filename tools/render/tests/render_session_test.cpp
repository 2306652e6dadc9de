/*
 * Checks the two halves of a render to a file. The first test compares the session's samples with
 * those of an engine driven by hand, restarts included. The second writes known samples through a
 * frame writer, reads them back with libsndfile and looks at what is left in the directory.
 */
#include <gtest/gtest.h>

#include <sndfile.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <vector>

#include "output_file.h"
#include "render_session.h"

// The session equals the engine driven by hand: start-up, Render calls of 1024 frames, and a
// restart made between the same two ticks.
TEST(RenderSession, EqualsTheEngineDrivenDirectlyWithRestarts) {
    const TComposerSettings start{{5, 3, 2}, 3};
    const TComposerSettings second{{11, 1, 7}, 2}, third{{2, 2, 2}, 4};
    TRenderSession session(77, start, {{3, second}, {10, third}});
    // Ticks fall 1837 frames apart from frame 0 on. The last one starts at 16 * 1837 = 29392, so
    // 29892 frames hold 17 ticks. In calls of 1024 frames that makes 29 full ones and a last one
    // of 196.
    const int64_t frames = 16 * 1837 + 500;
    std::vector<int16_t> got(2 * frames);
    session.Fill(got.data(), frames);
    EXPECT_EQ(session.TicksMixed(), 17);

    auto synth = StartSynth(77, start);
    struct TByHand {
        TFlumbarraSynth* Synth;
        int64_t Tick = 0;
        TComposerSettings Second, Third;
        // The order matters: the restart for tick 3 comes before that tick is played, as in the
        // session.
        void OnTick() {
            if (Tick == 3) RestartPiece(*Synth, Second);
            if (Tick == 10) RestartPiece(*Synth, Third);
            ++Tick;
            Synth->Sequencer.Tick();
        }
    } byHand{synth.get(), 0, second, third};
    synth->Engine.OnTick = TEvent::Bind<&TByHand::OnTick>(&byHand);
    std::vector<int16_t> expected(2 * frames);
    for (int64_t done = 0; done < frames; done += 1024) {
        synth->Engine.Render(expected.data() + 2 * done, static_cast<int32_t>(std::min<int64_t>(1024, frames - done)));
    }
    EXPECT_EQ(got, expected);
    EXPECT_EQ(synth->Composer.TrackCursor, 112);
}

TEST(FrameWriter, FlacAndWavHoldTheExactSamples) {
    const std::filesystem::path dir = std::filesystem::temp_directory_path() /
                                      ("flumbarra-writer-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    std::vector<int16_t> samples(2 * 5000);
    // The step is large and the cast wraps, so the values spread over the whole 16-bit range: item
    // 8 is 33352, stored as -32184.
    for (size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<int16_t>(i * 7919 - 30000);

    for (TOutputFormat format : {TOutputFormat::Wav, TOutputFormat::Flac}) {
        const std::string path = (dir / (format == TOutputFormat::Wav ? "a.wav" : "a.flac")).string();
        std::string error;
        auto writer = OpenFrameWriter(path, format, error);
        ASSERT_TRUE(writer) << error;
        ASSERT_TRUE(writer->Write(samples.data(), 5000));
        // The final name must appear only with Finish, so that nobody picks up half a file.
        EXPECT_FALSE(std::filesystem::exists(path)) << "visible before it is complete";
        ASSERT_TRUE(writer->Finish()) << writer->Error();

        SF_INFO info{};
        SNDFILE* sf = sf_open(path.c_str(), SFM_READ, &info);
        ASSERT_NE(sf, nullptr);
        EXPECT_EQ(info.samplerate, 44100);
        EXPECT_EQ(info.channels, 2);
        EXPECT_EQ(info.format & SF_FORMAT_SUBMASK, SF_FORMAT_PCM_16);
        std::vector<int16_t> back(samples.size());
        EXPECT_EQ(sf_readf_short(sf, back.data(), 5000), 5000);
        sf_close(sf);
        EXPECT_EQ(back, samples);
    }
    // A writer dropped before Finish leaves nothing behind.
    {
        // The inner block destroys the writer before the directory is listed.
        std::string error;
        auto writer = OpenFrameWriter((dir / "dropped.wav").string(), TOutputFormat::Wav, error);
        ASSERT_TRUE(writer);
        writer->Write(samples.data(), 100);
    }
    std::vector<std::string> left;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) left.push_back(entry.path().filename());
    // Directory order is unspecified, hence the sort. The exact list also rules out leftover
    // temporary files.
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{"a.flac", "a.wav"}));
    std::filesystem::remove_all(dir);
}
