// The two writers that queue frames (one encodes on a thread of its own, the other in pieces taken
// by the render threads) against the direct one: the same bytes whatever the sizes of the writes,
// failures reported without a hang, and nothing left behind when dropped.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "audio_file_writer.h"
#include "background_audio_writer.h"
#include "beside_audio_writer.h"

namespace {

std::string Content(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

struct TScratchDir {
    std::filesystem::path Path = std::filesystem::temp_directory_path() /
                                 ("flumbarra-queued-" + std::to_string(::getpid()));
    TScratchDir() { std::filesystem::create_directories(Path); }
    ~TScratchDir() { std::filesystem::remove_all(Path); }
    std::string File(const std::string& name) const { return (Path / name).string(); }
};

// Either queued writer. The beside one gets a piece encoded on another thread after each write of
// 10,000 frames or more, as a render thread takes them between its pieces of the voices: fewer
// frames than are written, so the writes fill the queue (and then encode from it themselves),
// and Commit empties it.
struct TQueuedWriter {
    std::unique_ptr<TBackgroundAudioWriter> Background;
    std::unique_ptr<TBesideAudioWriter> Beside;

    static TQueuedWriter Open(bool beside, const std::string& path, TAudioFormat format, std::string& error) {
        TQueuedWriter w;
        if (beside) {
            w.Beside = TBesideAudioWriter::Open(path, format, {}, error);
        } else {
            w.Background = TBackgroundAudioWriter::Open(path, format, {}, 1000, error);
        }
        return w;
    }
    explicit operator bool() const { return Background || Beside; }
    bool Write(const int16_t* samples, int64_t frames) {
        if (Background) return Background->Write(samples, frames);
        const bool ok = Beside->Write(samples, frames);
        if (frames >= 10000) std::thread([work = Beside->Beside()] { work->Piece(work->Context); }).join();
        return ok;
    }
    bool Commit() { return Background ? Background->Commit() : Beside->Commit(); }
    const std::string& Error() const { return Background ? Background->Error() : Beside->Error(); }
    void Drop() {
        Background.reset();
        Beside.reset();
    }
};

}  // namespace

TEST(QueuedAudioWriters, WriteTheBytesOfTheDirectWriter) {
    const TScratchDir dir;
    constexpr int64_t kFrames = 600000;   // more than the beside writer's queue holds
    std::vector<int16_t> samples(2 * kFrames);
    for (size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<int16_t>((i * 7919) ^ (i >> 5));
    // Writes of 0 frames, of less than a block, of exactly one, and of several blocks at once.
    const std::vector<int64_t> sizes = {0, 1, 999, 1000, 4321, 1, 0, 12345};

    for (const bool besideWriter : {false, true}) {
        for (TAudioFormat format : {TAudioFormat::Raw, TAudioFormat::Wav, TAudioFormat::Flac}) {
            const std::string name = AudioFormatName(format);
            SCOPED_TRACE(besideWriter ? "beside" : "background");
            const std::string queuedName = std::string(besideWriter ? "beside." : "background.") + name;
            std::string error;
            auto direct = TAudioFileWriter::Open(dir.File("direct." + name), format, error);
            ASSERT_TRUE(direct) << error;
            ASSERT_TRUE(direct->Write(samples.data(), kFrames));
            ASSERT_TRUE(direct->Commit()) << direct->Error();

            TQueuedWriter queued = TQueuedWriter::Open(besideWriter, dir.File(queuedName), format, error);
            ASSERT_TRUE(queued) << error;
            int64_t done = 0;
            for (size_t call = 0; done < kFrames; ++call) {
                const int64_t n = std::min(sizes[call % sizes.size()], kFrames - done);
                ASSERT_TRUE(queued.Write(samples.data() + 2 * done, n)) << queued.Error();
                done += n;
            }
            EXPECT_FALSE(std::filesystem::exists(dir.File(queuedName))) << "visible before it is complete";
            ASSERT_TRUE(queued.Commit()) << queued.Error();
            EXPECT_EQ(Content(dir.File(queuedName)), Content(dir.File("direct." + name))) << name;
            EXPECT_FALSE(queued.Write(samples.data(), 1)) << "written after the commit";
        }
    }
}

TEST(QueuedAudioWriters, FailuresComeBackAndADroppedWriterLeavesTheOldFile) {
    const TScratchDir dir;
    std::vector<int16_t> samples(2 * 4096, 1234);
    for (const bool besideWriter : {false, true}) {
        SCOPED_TRACE(besideWriter ? "beside" : "background");
        // A device that takes nothing: the failure comes back from a later Write or from Commit,
        // with the reason, and the writer neither hangs nor writes on.
        if (std::filesystem::exists("/dev/full")) {
            std::string error;
            TQueuedWriter writer = TQueuedWriter::Open(besideWriter, "/dev/full", TAudioFormat::Raw, error);
            ASSERT_TRUE(writer) << error;
            bool ok = true;
            for (int i = 0; i < 50 && ok; ++i) ok = writer.Write(samples.data(), 4096);
            ok = ok && writer.Commit();
            EXPECT_FALSE(ok);
            EXPECT_NE(writer.Error().find("/dev/full"), std::string::npos) << writer.Error();
        }
        // Dropped before Commit, with blocks still queued: the old file stays as it was.
        const std::string path = dir.File("old.raw");
        std::ofstream(path, std::ios::binary) << "old";
        for (int writes : {0, 1, 40}) {
            std::string error;
            TQueuedWriter writer = TQueuedWriter::Open(besideWriter, path, TAudioFormat::Raw, error);
            ASSERT_TRUE(writer) << error;
            for (int i = 0; i < writes; ++i) ASSERT_TRUE(writer.Write(samples.data(), 4096));
            writer.Drop();
            EXPECT_EQ(Content(path), "old") << writes;
            EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.Path), {}), 1) << writes;
        }
    }
}
