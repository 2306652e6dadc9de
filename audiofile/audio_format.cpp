#include "audio_format.h"

#include <sndfile.h>

#include <array>
#include <cctype>

#include "audio_format_table.h"

namespace {

std::unique_ptr<TFrameEncoder> OpenWav(TOutputTarget& target, std::string& error) {
    return OpenSndfileEncoder(target, SF_FORMAT_WAV, error);
}
std::unique_ptr<TFrameEncoder> OpenFlac(TOutputTarget& target, std::string& error) {
    return OpenSndfileEncoder(target, SF_FORMAT_FLAC, error);
}

constexpr std::array<TAudioFormatInfo, 3> kFormats{{
    {TAudioFormat::Wav, "wav", &OpenWav},
    {TAudioFormat::Flac, "flac", &OpenFlac},
    {TAudioFormat::Raw, "raw", &OpenRawEncoder},
}};

bool SameIgnoringCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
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
    if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) return std::nullopt;
    return AudioFormatFromName(path.substr(dot + 1));
}

const char* AudioFormatName(TAudioFormat format) { return AudioFormatInfo(format).Name; }

std::string AudioFormatNameList() {
    std::string list;
    for (size_t i = 0; i < kFormats.size(); ++i) {
        if (i > 0) list += i + 1 == kFormats.size() ? " or " : ", ";
        list += kFormats[i].Name;
    }
    return list;
}
