// WAV, FLAC and whatever else libsndfile writes, through its virtual I/O on the target's
// descriptor: every byte libsndfile writes passes through here, so a failed write is seen even
// where the library itself would not report it (a FLAC block written while closing).
#include <sndfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "frame_encoder.h"
#include "sample_rate.h"
#include "write_all.h"

namespace {

class TSndfileEncoder final : public TFrameEncoder {
public:
    TSndfileEncoder(int fd, bool seekable) : fd_(fd), seekable_(seekable) {}
    ~TSndfileEncoder() override {
        if (sf_) sf_close(sf_);
    }

    bool Open(int majorFormat, std::string& error) {
        SF_INFO info{};
        info.samplerate = kAppSampleRate;
        info.channels = 2;
        info.format = majorFormat | SF_FORMAT_PCM_16;
        static SF_VIRTUAL_IO io{&FileLength, &Seek, &Read, &WriteBytes, &Tell};
        sf_ = sf_open_virtual(&io, SFM_WRITE, &info, this);
        if (!sf_) error = Failed() ? std::strerror(errno_) : sf_strerror(nullptr);
        return sf_ != nullptr && !Failed();
    }

    bool Write(const int16_t* samples, int64_t frames, std::string& error) override {
        const sf_count_t written = sf_writef_short(sf_, samples, frames);
        if (written == frames && !Failed()) return true;
        error = Failed() ? std::strerror(errno_) : sf_strerror(sf_);
        return false;
    }

    bool Finish(std::string& error) override {
        const int rc = sf_close(sf_);
        sf_ = nullptr;
        if (Failed()) error = std::strerror(errno_);
        else if (rc != 0) error = sf_error_number(rc);
        return rc == 0 && !Failed();
    }

private:
    bool Failed() const { return errno_ != 0; }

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
    sf_count_t position_ = 0;   // bytes written, where the target cannot seek
    int errno_ = 0;             // the first write's failure; sticky
};

}  // namespace

std::unique_ptr<TFrameEncoder> OpenSndfileEncoder(TOutputTarget& target, int majorFormat, std::string& error) {
    auto encoder = std::make_unique<TSndfileEncoder>(target.Fd(), target.Seekable());
    if (!encoder->Open(majorFormat, error)) return nullptr;
    return encoder;
}
