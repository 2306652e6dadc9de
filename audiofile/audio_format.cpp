/*
 * Maps each format to its name, its need to seek and the function that opens its encoder, all held
 * in one constant table that the lookups below search row by row. The opening functions differ in
 * the libsndfile format, sample rate and compression level they pass on; raw output goes to an
 * encoder of its own. A path is resolved by cutting out its extension and looking that up as a
 * name.
 */
#include "audio_format.h"

#include <sndfile.h>

#include <array>
#include <cctype>

#include "audio_format_table.h"
#include "sample_rate.h"

namespace {

// Quality 0..10 as libsndfile's compression level (1 smallest .. 0 best), between the levels
// a format gives at quality 0 and 10. The ranges are chosen by ear and file size on this
// music: libsndfile's own scale gives Opus 6..510 kbit/s and MP3 reaches 320 kbit/s by 0.7.
double CompressionLevel(const TAudioFileOptions& options, double atQuality0, double atQuality10) {
    // Out-of-range qualities are pulled to the nearest end, so 12 counts as 10 and -3 as 0.
    const int q = options.Quality < 0 ? 0 : options.Quality > 10 ? 10 : options.Quality;
    // A straight line that falls as quality rises, because the level at quality 10 is the lower
    // one. Opus at quality 5 gives 0.948 + (0.504 - 0.948) * 5 / 10 = 0.726.
    return atQuality0 + (atQuality10 - atQuality0) * q / 10.0;
}

std::unique_ptr<TFrameEncoder> OpenWav(TOutputTarget& target, const TAudioFileOptions&, std::string& error) {
    return OpenSndfileEncoder(target, {"WAV", SF_FORMAT_WAV | SF_FORMAT_PCM_16, kAppSampleRate}, error);
}
std::unique_ptr<TFrameEncoder> OpenFlac(TOutputTarget& target, const TAudioFileOptions&, std::string& error) {
    return OpenSndfileEncoder(target, {"FLAC", SF_FORMAT_FLAC | SF_FORMAT_PCM_16, kAppSampleRate}, error);
}
std::unique_ptr<TFrameEncoder> OpenRaw(TOutputTarget& target, const TAudioFileOptions&, std::string& error) {
    return OpenRawEncoder(target, error);
}
std::unique_ptr<TFrameEncoder> OpenOgg(TOutputTarget& target, const TAudioFileOptions& options, std::string& error) {
    return OpenSndfileEncoder(
        target, {"Ogg Vorbis", SF_FORMAT_OGG | SF_FORMAT_VORBIS, kAppSampleRate, CompressionLevel(options, 1.0, 0.0)}, error);
}
// Opus runs at 48000 Hz (it takes no 44100 Hz input).
std::unique_ptr<TFrameEncoder> OpenOpus(TOutputTarget& target, const TAudioFileOptions& options, std::string& error) {
    // 32 .. 256 kbit/s
    return OpenSndfileEncoder(
        target, {"Opus", SF_FORMAT_OGG | SF_FORMAT_OPUS, 48000, CompressionLevel(options, 0.948, 0.504)}, error);
}
std::unique_ptr<TFrameEncoder> OpenMp3(TOutputTarget& target, const TAudioFileOptions& options, std::string& error) {
    return OpenSndfileEncoder(
        target, {"MP3", SF_FORMAT_MPEG | SF_FORMAT_MPEG_LAYER_III, kAppSampleRate, CompressionLevel(options, 1.0, 0.8),
                 /*FeedAsInt=*/true}, error);
}

// Rows are found by their Format value, so their order need not follow the enum; it does set the
// order of the name list, and the first row is the fallback of AudioFormatInfo. The 6 must grow
// with the rows.
constexpr std::array<TAudioFormatInfo, 6> kFormats{{
    {TAudioFormat::Wav, "wav", true, &OpenWav},
    {TAudioFormat::Flac, "flac", true, &OpenFlac},
    {TAudioFormat::Raw, "raw", false, &OpenRaw},
    {TAudioFormat::Ogg, "ogg", true, &OpenOgg},
    {TAudioFormat::Opus, "opus", true, &OpenOpus},
    {TAudioFormat::Mp3, "mp3", true, &OpenMp3},
}};

bool SameIgnoringCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        // The casts matter: std::tolower is undefined for a negative char, which a non-ASCII byte
        // can be.
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) {
            return false;
        }
    }
    return true;
}

}  // namespace

const TAudioFormatInfo& AudioFormatInfo(TAudioFormat format) {
    for (const TAudioFormatInfo& info : kFormats) {
        if (info.Format == format) return info;
    }
    // A value without a row gets the first one, wav, so the returned reference is valid for any
    // input.
    return kFormats.front();
}

std::optional<TAudioFormat> AudioFormatFromName(std::string_view name) {
    for (const TAudioFormatInfo& info : kFormats) {
        if (SameIgnoringCase(name, info.Name)) return info.Format;
    }
    return std::nullopt;
}

std::optional<TAudioFormat> AudioFormatFromPath(std::string_view path) {
    const size_t slash = path.find_last_of('/');
    const size_t dot = path.find_last_of('.');
    // A dot before the last slash belongs to a directory: "a.b/take" has no extension. "take."
    // passes this check, but its empty extension matches no name.
    if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) return std::nullopt;
    return AudioFormatFromName(path.substr(dot + 1));
}

const char* AudioFormatName(TAudioFormat format) { return AudioFormatInfo(format).Name; }

std::string AudioFormatNameList() {
    std::string list;
    for (size_t i = 0; i < kFormats.size(); ++i) {
        // Only the last name, index 5 of 6, gets " or " before it.
        if (i > 0) list += i + 1 == kFormats.size() ? " or " : ", ";
        list += kFormats[i].Name;
    }
    return list;
}
