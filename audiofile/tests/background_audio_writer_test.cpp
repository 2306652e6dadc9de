// The writer on a thread of its own against the direct one: the same bytes whatever the sizes of
// the writes, failures reported without a hang, and nothing left behind when dropped.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "audio_file_writer.h"
#include "background_audio_writer.h"

namespace {

std::string Content(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

struct TScratchDir {
    std::filesystem::path Path = std::filesystem::temp_directory_path() /
                                 ("flumbarra-background-" + std::to_string(::getpid()));
    TScratchDir() { std::filesystem::create_directories(Path); }
    ~TScratchDir() { std::filesystem::remove_all(Path); }
    std::string File(const std::string& name) const { return (Path / name).string(); }
};

}  // namespace

TEST(BackgroundAudioWriter, WritesTheBytesOfTheDirectWriter) {
    const TScratchDir dir;
    constexpr int64_t kFrames = 100000;
    std::vector<int16_t> samples(2 * kFrames);
    for (size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<int16_t>((i * 7919) ^ (i >> 5));
    // Writes of 0 frames, of less than a block, of exactly one, and of several blocks at once.
    const std::vector<int64_t> sizes = {0, 1, 999, 1000, 4321, 1, 0, 12345};

    for (TAudioFormat format : {TAudioFormat::Raw, TAudioFormat::Wav, TAudioFormat::Flac}) {
        const std::string name = AudioFormatName(format);
        std::string error;
        auto direct = TAudioFileWriter::Open(dir.File("direct." + name), format, error);
        ASSERT_TRUE(direct) << error;
        ASSERT_TRUE(direct->Write(samples.data(), kFrames));
        ASSERT_TRUE(direct->Commit()) << direct->Error();

        auto background = TBackgroundAudioWriter::Open(dir.File("background." + name), format, {}, 1000, error);
        ASSERT_TRUE(background) << error;
        int64_t done = 0;
        for (size_t call = 0; done < kFrames; ++call) {
            const int64_t n = std::min(sizes[call % sizes.size()], kFrames - done);
            ASSERT_TRUE(background->Write(samples.data() + 2 * done, n)) << background->Error();
            done += n;
        }
        EXPECT_FALSE(std::filesystem::exists(dir.File("background." + name))) << "visible before it is complete";
        ASSERT_TRUE(background->Commit()) << background->Error();
        EXPECT_EQ(Content(dir.File("background." + name)), Content(dir.File("direct." + name))) << name;
        EXPECT_FALSE(background->Write(samples.data(), 1)) << "written after the commit";
    }
}

TEST(BackgroundAudioWriter, FailuresComeBackAndADroppedWriterLeavesTheOldFile) {
    const TScratchDir dir;
    std::vector<int16_t> samples(2 * 4096, 1234);
    // A device that takes nothing: the failure comes back from a later Write or from Commit,
    // with the reason, and the writer neither hangs nor writes on.
    if (std::filesystem::exists("/dev/full")) {
        std::string error;
        auto writer = TBackgroundAudioWriter::Open("/dev/full", TAudioFormat::Raw, {}, 4096, error);
        ASSERT_TRUE(writer) << error;
        bool ok = true;
        for (int i = 0; i < 50 && ok; ++i) ok = writer->Write(samples.data(), 4096);
        ok = ok && writer->Commit();
        EXPECT_FALSE(ok);
        EXPECT_NE(writer->Error().find("/dev/full"), std::string::npos) << writer->Error();
    }
    // Dropped before Commit, with blocks still queued: the old file stays as it was.
    const std::string path = dir.File("old.raw");
    std::ofstream(path, std::ios::binary) << "old";
    for (int writes : {0, 1, 40}) {
        std::string error;
        auto writer = TBackgroundAudioWriter::Open(path, TAudioFormat::Raw, {}, 4096, error);
        ASSERT_TRUE(writer) << error;
        for (int i = 0; i < writes; ++i) ASSERT_TRUE(writer->Write(samples.data(), 4096));
        writer.reset();
        EXPECT_EQ(Content(path), "old") << writes;
        EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.Path), {}), 1) << writes;
    }
}
