// WAV, FLAC, Ogg Vorbis, Opus and MP3 as libsndfile writes them, through its virtual I/O on the
// target's descriptor: every byte libsndfile writes passes through here, so a failed write is
// seen even where the library itself would not report it (a FLAC block written while closing).
// A file at another sample rate than the frames' (Opus: 48000 Hz) is fed through libsoxr.
#include <sndfile.h>
#include <soxr.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cstring>
#include <vector>

#include "frame_encoder.h"
#include "sample_rate.h"
#include "write_all.h"

namespace {

class TSndfileEncoder final : public TFrameEncoder {
public:
    TSndfileEncoder(int fd, bool seekable) : fd_(fd), seekable_(seekable) {}
    ~TSndfileEncoder() override {
        if (sf_) sf_close(sf_);
        if (soxr_) soxr_delete(soxr_);
    }

    bool Open(const TSndfileSpec& spec, std::string& error) {
        feedAsInt_ = spec.FeedAsInt;
        SF_INFO info{};
        info.samplerate = spec.SampleRate;
        info.channels = 2;
        info.format = spec.Format;
        if (!sf_format_check(&info)) {
            error = std::string("this libsndfile (") + sf_version_string() + ") cannot write " + spec.Name;
            return false;
        }
        static SF_VIRTUAL_IO io{&FileLength, &Seek, &Read, &WriteBytes, &Tell};
        sf_ = sf_open_virtual(&io, SFM_WRITE, &info, this);
        if (!sf_) {
            error = Failed() ? std::strerror(errno_)
                             : std::string("libsndfile cannot write ") + spec.Name + ": " + sf_strerror(nullptr);
            return false;
        }
        if ((spec.Format & SF_FORMAT_TYPEMASK) == SF_FORMAT_FLAC) {
            // FLAC compression level 3 (libsndfile's 0.375 of its 0..8 scale): on a rendered
            // piece, 0.13 % larger than the default level 5 at 60 % of its encoding time. The
            // decoded samples are the same at every level.
            double level = 0.375;
            sf_command(sf_, SFC_SET_COMPRESSION_LEVEL, &level, sizeof level);
        } else if (spec.CompressionLevel >= 0) {
            // Variable bit rate: quiet passages cost little. Set before any audio is written.
            int mode = SF_BITRATE_MODE_VARIABLE;
            sf_command(sf_, SFC_SET_BITRATE_MODE, &mode, sizeof mode);
            double level = spec.CompressionLevel;
            sf_command(sf_, SFC_SET_COMPRESSION_LEVEL, &level, sizeof level);
        }
        if (spec.SampleRate != kAppSampleRate) {
            const soxr_io_spec_t io = soxr_io_spec(SOXR_INT16_I, SOXR_INT16_I);
            const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, 0);
            soxr_error_t soxrError = nullptr;
            soxr_ = soxr_create(kAppSampleRate, spec.SampleRate, 2, &soxrError, &io, &quality, nullptr);
            if (!soxr_) {
                error = std::string("cannot resample to ") + std::to_string(spec.SampleRate) + " Hz: " + soxrError;
                return false;
            }
        }
        // A header that could not be written (a full disk) fails the first write of frames, or
        // the close, with its reason, as any failed write of every format does.
        return true;
    }

    bool Write(const int16_t* samples, int64_t frames, std::string& error) override {
        if (soxr_) return Resample(samples, frames, error);
        return WriteFrames(samples, frames, error);
    }

    bool Finish(std::string& error) override {
        if (soxr_ && !Resample(nullptr, 0, error)) return false;   // the resampler's last frames
        // libsndfile writes some formats' headers (FLAC's) only with the first frames: without
        // any, the header is written now, so that no frames still make a valid empty file.
        if (!wroteFrames_) sf_command(sf_, SFC_UPDATE_HEADER_NOW, nullptr, 0);
        const int rc = sf_close(sf_);
        sf_ = nullptr;
        if (Failed()) error = std::strerror(errno_);
        else if (rc != 0) error = sf_error_number(rc);
        return rc == 0 && !Failed();
    }

private:
    bool Failed() const { return errno_ != 0; }

    // Frames on their way to libsndfile, widened to 32 bits where the format needs it.
    bool WriteFrames(const int16_t* samples, int64_t frames, std::string& error) {
        if (!feedAsInt_) return WriteToLibrary(samples, frames, error);
        widened_.resize(2 * kWidenFrames);
        for (int64_t done = 0; done < frames;) {
            const int64_t n = std::min(kWidenFrames, frames - done);
            for (int64_t i = 0; i < 2 * n; ++i) widened_[i] = static_cast<int32_t>(samples[2 * done + i]) * 65536;
            const sf_count_t written = sf_writef_int(sf_, widened_.data(), n);
            if (!Wrote(written, n, error)) return false;
            done += n;
        }
        return true;
    }

    bool WriteToLibrary(const int16_t* samples, int64_t frames, std::string& error) {
        return Wrote(sf_writef_short(sf_, samples, frames), frames, error);
    }

    bool Wrote(sf_count_t written, int64_t frames, std::string& error) {
        if (written > 0) wroteFrames_ = true;
        if (written == frames && !Failed()) return true;
        error = Failed() ? std::strerror(errno_) : sf_strerror(sf_);
        return false;
    }

    // Feeds frames to the resampler and writes what it gives; null input flushes it.
    bool Resample(const int16_t* samples, int64_t frames, std::string& error) {
        constexpr size_t kOutFrames = 8192;
        resampled_.resize(2 * kOutFrames);
        size_t left = static_cast<size_t>(frames);
        do {
            size_t used = 0, made = 0;
            const soxr_error_t e = soxr_process(soxr_, samples, left, &used, resampled_.data(), kOutFrames, &made);
            if (e) {
                error = std::string("resampling failed: ") + e;
                return false;
            }
            if (made > 0 && !WriteFrames(resampled_.data(), static_cast<int64_t>(made), error)) return false;
            if (samples) samples += 2 * used;
            left -= used;
            if (!samples && made == 0) break;   // flushed
        } while (left > 0 || !samples);
        return true;
    }

    static TSndfileEncoder& Self(void* user) { return *static_cast<TSndfileEncoder*>(user); }

    static sf_count_t FileLength(void* user) {
        struct stat st {};
        auto& self = Self(user);
        if (!self.seekable_) return self.position_;
        return ::fstat(self.fd_, &st) == 0 ? st.st_size : -1;
    }
    static sf_count_t Seek(sf_count_t offset, int whence, void* user) {
        auto& self = Self(user);
        if (!self.seekable_) {
            // Only the moves that stay where the stream is can be made on a pipe or device.
            const sf_count_t to = whence == SEEK_SET ? offset : whence == SEEK_CUR ? self.position_ + offset : -1;
            return to == self.position_ ? to : -1;
        }
        const off_t at = ::lseek(self.fd_, offset, whence);
        return at < 0 ? -1 : at;
    }
    static sf_count_t Read(void*, sf_count_t, void*) { return 0; }   // written only
    static sf_count_t WriteBytes(const void* data, sf_count_t count, void* user) {
        auto& self = Self(user);
        if (self.Failed()) return 0;
        const int rc = WriteAll(self.fd_, data, static_cast<size_t>(count));
        if (rc != 0) {
            self.errno_ = rc;
            return 0;
        }
        self.position_ += count;
        return count;
    }
    static sf_count_t Tell(void* user) {
        auto& self = Self(user);
        if (!self.seekable_) return self.position_;
        const off_t at = ::lseek(self.fd_, 0, SEEK_CUR);
        return at < 0 ? -1 : at;
    }

    int fd_;
    bool seekable_;
    SNDFILE* sf_ = nullptr;
    soxr_t soxr_ = nullptr;
    std::vector<int16_t> resampled_;
    static constexpr int64_t kWidenFrames = 4096;
    bool feedAsInt_ = false;
    std::vector<int32_t> widened_;   // 32-bit copy of up to kWidenFrames frames, interleaved
    sf_count_t position_ = 0;   // bytes written, where the target cannot seek
    int errno_ = 0;             // the first write's failure; sticky
    bool wroteFrames_ = false;
};

}  // namespace

std::unique_ptr<TFrameEncoder> OpenSndfileEncoder(TOutputTarget& target, const TSndfileSpec& spec, std::string& error) {
    auto encoder = std::make_unique<TSndfileEncoder>(target.Fd(), target.Seekable());
    if (!encoder->Open(spec, error)) return nullptr;
    return encoder;
}
