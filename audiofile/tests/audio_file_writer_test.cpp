#include <gtest/gtest.h>

#include <sndfile.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "audio_file_writer.h"
#include "frame_encoder.h"
#include "output_target.h"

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
    // A writer dropped or abandoned before Commit leaves the old file as it was, and nothing
    // beside it.
    for (bool drop : {true, false}) {
        const std::string old = (dir / "a.wav").string();
        std::string error;
        auto writer = TAudioFileWriter::Open(old, TAudioFormat::Wav, error);
        ASSERT_TRUE(writer);
        writer->Write(samples.data(), 100);
        if (drop) writer.reset();
        else writer->Abandon();
        std::vector<int16_t> back(samples.size());
        SF_INFO info{};
        SNDFILE* sf = sf_open(old.c_str(), SFM_READ, &info);
        ASSERT_NE(sf, nullptr);
        EXPECT_EQ(sf_readf_short(sf, back.data(), 5000), 5000);
        sf_close(sf);
        EXPECT_EQ(back, samples);
    }
    std::vector<std::string> left;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) left.push_back(entry.path().filename());
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{"a.flac", "a.wav"}));
    std::filesystem::remove_all(dir);
}

// No frames make a valid empty file of each format, which readers open and find empty.
TEST(AudioFileWriter, NoFramesMakeAValidEmptyFile) {
    const std::filesystem::path dir = std::filesystem::temp_directory_path() /
                                      ("flumbarra-empty-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    for (TAudioFormat format : {TAudioFormat::Wav, TAudioFormat::Flac, TAudioFormat::Raw}) {
        const std::string path = (dir / (std::string("empty.") + AudioFormatName(format))).string();
        std::string error;
        auto writer = TAudioFileWriter::Open(path, format, error);
        ASSERT_TRUE(writer) << error;
        ASSERT_TRUE(writer->Commit()) << writer->Error();
        if (format == TAudioFormat::Raw) {
            EXPECT_EQ(std::filesystem::file_size(path), 0u);
            continue;
        }
        SF_INFO info{};
        SNDFILE* sf = sf_open(path.c_str(), SFM_READ, &info);
        ASSERT_NE(sf, nullptr) << path << ": " << sf_strerror(nullptr);
        // FLAC has no way to say "0 samples" (0 there means "not known"): count what reads.
        int16_t frame[2];
        EXPECT_EQ(sf_readf_short(sf, frame, 1), 0) << path;
        EXPECT_EQ(info.samplerate, 44100) << path;
        EXPECT_EQ(info.channels, 2) << path;
        sf_close(sf);
    }
    std::filesystem::remove_all(dir);
}

// Both kinds of temporary file: the content takes the name only at the commit, with the old
// file's permissions, and an abandoned one leaves the old file and nothing beside it. Only the
// named kind is ever seen in the folder.
TEST(OutputTarget, BothKindsOfTemporaryFileReplaceOnlyWhenComplete) {
    const std::filesystem::path dir = std::filesystem::temp_directory_path() /
                                      ("flumbarra-target-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const std::string path = (dir / std::string(251, 'n')).string() + ".raw";   // 255 bytes
    const auto listing = [&] {
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(dir)) names.push_back(entry.path().filename());
        std::sort(names.begin(), names.end());
        return names;
    };
    const auto content = [&] {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    };
    for (TTemporaryFile kind : {TTemporaryFile::UnnamedWherePossible, TTemporaryFile::Named}) {
        const bool named = kind == TTemporaryFile::Named;
        for (bool commit : {true, false}) {
            std::ofstream(path, std::ios::binary) << "old";
            std::filesystem::permissions(path, std::filesystem::perms(0640));
            std::string error;
            auto target = TOutputTarget::Open(path, true, error, kind);
            ASSERT_TRUE(target) << error;
            ASSERT_EQ(::write(target->Fd(), "new!", 4), 4);
            EXPECT_EQ(content(), "old");
            const auto during = listing();
            EXPECT_EQ(during.size(), named ? 2u : 1u);
            if (named) EXPECT_EQ(during.front().rfind(".flumbarra-", 0), 0u) << during.front();
            if (commit) {
                ASSERT_TRUE(target->Commit(error)) << error;
            } else {
                target.reset();
            }
            EXPECT_EQ(content(), commit ? "new!" : "old") << named;
            EXPECT_EQ(std::filesystem::status(path).permissions(), std::filesystem::perms(0640)) << named;
            EXPECT_EQ(listing().size(), 1u) << named;
        }
    }
    std::filesystem::remove_all(dir);
}
namespace {

// Two seconds of a chord with a slow swell: music-like enough for the lossy encoders.
std::vector<int16_t> Chord(int64_t frames) {
    std::vector<int16_t> samples(2 * frames);
    for (int64_t i = 0; i < frames; ++i) {
        const double t = static_cast<double>(i) / 44100.0;
        const double swell = 8000.0 * (0.6 + 0.4 * std::sin(t));
        samples[2 * i] = static_cast<int16_t>(swell * (std::sin(2 * M_PI * 220 * t) + 0.5 * std::sin(2 * M_PI * 330 * t)));
        samples[2 * i + 1] = static_cast<int16_t>(swell * (std::sin(2 * M_PI * 277 * t) + 0.5 * std::sin(2 * M_PI * 440 * t)));
    }
    return samples;
}

// The level of a channel, root mean square, over the middle half (away from encoder delay).
double Level(const std::vector<int16_t>& samples, int channel) {
    const size_t frames = samples.size() / 2;
    double sum = 0;
    for (size_t i = frames / 4; i < 3 * frames / 4; ++i) sum += double(samples[2 * i + channel]) * samples[2 * i + channel];
    return std::sqrt(sum / static_cast<double>(frames / 2));
}

// How alike a decoded channel is to the original: the largest normalised correlation over
// the encoder's delay (0 .. 4000 frames), over the middle half. 1 is the same wave.
double Likeness(const std::vector<int16_t>& original, const std::vector<int16_t>& decoded, int channel) {
    const size_t frames = original.size() / 2;
    double best = -1;
    for (size_t lag = 0; lag < 4000; ++lag) {
        double cross = 0, a = 0, b = 0;
        for (size_t i = frames / 4; i < 3 * frames / 4 && i + lag < decoded.size() / 2; ++i) {
            const double x = original[2 * i + channel], y = decoded[2 * (i + lag) + channel];
            cross += x * y;
            a += x * x;
            b += y * y;
        }
        if (a > 0 && b > 0) best = std::max(best, cross / std::sqrt(a * b));
    }
    return best;
}

// Writes `samples` to `path` in calls of `piece` frames; the writer's error, or "".
std::string WriteInPieces(const std::string& path, TAudioFormat format, int quality,
                          const std::vector<int16_t>& samples, int64_t piece) {
    std::string error;
    auto writer = TAudioFileWriter::Open(path, format, TAudioFileOptions{quality}, error);
    if (!writer) return error;
    const int64_t frames = static_cast<int64_t>(samples.size() / 2);
    for (int64_t done = 0; done < frames; done += piece)
        if (!writer->Write(samples.data() + 2 * done, std::min(piece, frames - done))) return writer->Error();
    return writer->Commit() ? "" : writer->Error();
}

std::string FileBytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace

TEST(AudioFileWriter, LossyFormatsDecodeToTheSameLengthAndLevelAtTheirRates) {
    const std::filesystem::path dir = std::filesystem::temp_directory_path() /
                                      ("flumbarra-lossy-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    constexpr int64_t kFrames = 2 * 44100;
    const std::vector<int16_t> samples = Chord(kFrames);
    const struct {
        TAudioFormat Format;
        const char* File;
        int Rate;
    } cases[] = {{TAudioFormat::Ogg, "a.ogg", 44100}, {TAudioFormat::Opus, "a.opus", 48000}, {TAudioFormat::Mp3, "a.mp3", 44100}};
    for (const auto& c : cases) {
        std::uintmax_t sizes[2] = {};
        for (int quality : {0, 10}) {
            const std::string path = (dir / c.File).string();
            ASSERT_EQ(WriteInPieces(path, c.Format, quality, samples, 1000), "") << c.File;   // in pieces, as a render writes
            sizes[quality / 10] = std::filesystem::file_size(path);

            SF_INFO info{};
            SNDFILE* sf = sf_open(path.c_str(), SFM_READ, &info);
            ASSERT_NE(sf, nullptr) << c.File << ": " << sf_strerror(nullptr);
            EXPECT_EQ(info.samplerate, c.Rate) << c.File;
            EXPECT_EQ(info.channels, 2);
            std::vector<int16_t> back(2 * kFrames * 2);
            const sf_count_t got = sf_readf_short(sf, back.data(), kFrames * 2);
            sf_close(sf);
            back.resize(2 * got);
            // Encoder delay and padding add a little; resampling scales the count by the rates.
            const double expected = static_cast<double>(kFrames) * c.Rate / 44100.0;
            EXPECT_NEAR(static_cast<double>(got), expected, 0.05 * expected) << c.File;
            // At the best quality the music keeps its level (at the smallest, MP3 loses a quarter)
            // and, at the same rate, its wave.
            if (quality == 10) {
                for (int channel : {0, 1}) {
                    EXPECT_NEAR(Level(back, channel), Level(samples, channel), 0.1 * Level(samples, channel)) << c.File;
                    if (c.Rate == 44100) {
                        EXPECT_GT(Likeness(samples, back, channel), 0.99) << c.File << " channel " << channel;
                    }
                }
            }
        }
        EXPECT_LT(sizes[0], sizes[1]) << c.File << ": quality 0 is not smaller than 10";
    }
    std::filesystem::remove_all(dir);
}

// MP3 is the same file however the frames are handed over: nothing but the frames reaches the
// encoder (a library path that encoded stale buffer contents made every run differ).
TEST(AudioFileWriter, Mp3IsTheSameFileWhateverTheWriteSizes) {
    const std::filesystem::path dir = std::filesystem::temp_directory_path() /
                                      ("flumbarra-mp3-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const std::vector<int16_t> samples = Chord(44100);
    std::string first;
    for (int64_t piece : {1000, 1152, 44100, 1}) {
        const std::filesystem::path path = dir / ("a" + std::to_string(piece) + ".mp3");
        ASSERT_EQ(WriteInPieces(path.string(), TAudioFormat::Mp3, 5, samples, piece), "");
        const std::string bytes = FileBytes(path);
        if (first.empty()) first = bytes;
        EXPECT_EQ(bytes, first) << "written in pieces of " << piece << " frames";
    }
    std::filesystem::remove_all(dir);
}

TEST(AudioFileWriter, AFormatThisLibsndfileCannotWriteIsNamedAndLeavesNoFile) {
    const std::filesystem::path dir = std::filesystem::temp_directory_path() /
                                      ("flumbarra-unwritable-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    std::string error;
    auto target = TOutputTarget::Open((dir / "x.wav").string(), true, error);
    ASSERT_TRUE(target) << error;
    auto encoder = OpenSndfileEncoder(*target, {"Vorbis in WAV", SF_FORMAT_WAV | SF_FORMAT_VORBIS, 44100}, error);
    EXPECT_FALSE(encoder);
    EXPECT_NE(error.find(") cannot write Vorbis in WAV"), std::string::npos) << error;
    target->Abandon();
    EXPECT_TRUE(std::filesystem::is_empty(dir));
    std::filesystem::remove_all(dir);
}
