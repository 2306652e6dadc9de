#include <gtest/gtest.h>

#include <sndfile.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <vector>

#include "audio_file_writer.h"

TEST(AudioFileWriter, FlacAndWavHoldTheExactSamples) {
    const std::filesystem::path dir = std::filesystem::temp_directory_path() /
                                      ("flumbarra-writer-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    std::vector<int16_t> samples(2 * 5000);
    for (size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<int16_t>(i * 7919 - 30000);

    for (TAudioFormat format : {TAudioFormat::Wav, TAudioFormat::Flac}) {
        const std::string path = (dir / (format == TAudioFormat::Wav ? "a.wav" : "a.flac")).string();
        std::string error;
        auto writer = TAudioFileWriter::Open(path, format, error);
        ASSERT_TRUE(writer) << error;
        ASSERT_TRUE(writer->Write(samples.data(), 5000));
        EXPECT_FALSE(std::filesystem::exists(path)) << "visible before it is complete";
        ASSERT_TRUE(writer->Commit()) << writer->Error();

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
        std::string error;
        auto writer = TAudioFileWriter::Open((dir / "dropped.wav").string(), TAudioFormat::Wav, error);
        ASSERT_TRUE(writer);
        writer->Write(samples.data(), 100);
    }
    std::vector<std::string> left;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) left.push_back(entry.path().filename());
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{"a.flac", "a.wav"}));
    std::filesystem::remove_all(dir);
}
