/*
 * Turns blocks of 16-bit stereo frames into bytes on a file descriptor, through one of two writers
 * behind TFrameWriter: one puts out bare samples, the other hands the frames to libsndfile for WAV
 * or FLAC. OpenFrameWriter picks the writer and, except for standard output, gives it a TTempFile.
 * The temporary file owns the descriptor and the writers only borrow it. Write may be called
 * repeatedly, then Finish once to commit the file; a writer destroyed without a successful Finish
 * removes it.
 */
#include "output_file.h"

#include <sndfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

constexpr int kSampleRate = 44100;
constexpr int kChannels = 2;

// Interleaved 16-bit frames as little-endian bytes, whatever the host's byte order.
void ToLittleEndian(const int16_t* samples, int64_t count, std::vector<unsigned char>& bytes) {
    bytes.resize(static_cast<size_t>(count) * 2);
    for (int64_t i = 0; i < count; ++i) {
        // Going through uint16_t gives negative samples their two's complement bits: -2 becomes
        // 0xFFFE and is stored as FE, FF.
        const auto v = static_cast<uint16_t>(samples[i]);
        bytes[2 * i] = static_cast<unsigned char>(v & 0xFF);
        bytes[2 * i + 1] = static_cast<unsigned char>(v >> 8);
    }
}

// write() may take fewer bytes than offered, as a pipe often does, so the loop advances by what
// was taken until nothing is left. A call interrupted by a signal is simply repeated.
bool WriteAll(int fd, const unsigned char* data, size_t size, std::string& error) {
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            error = std::strerror(errno);
            return false;
        }
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

// A temporary file beside the destination; removed unless committed by rename.
class TTempFile {
public:
    TTempFile(std::string destination) : destination_(std::move(destination)) {}
    ~TTempFile() { Discard(); }

    bool Create(std::string& error) {
        const size_t slash = destination_.find_last_of('/');
        const std::string dir = slash == std::string::npos ? "." : destination_.substr(0, slash + 1);
        const std::string name = slash == std::string::npos ? destination_ : destination_.substr(slash + 1);
        struct stat st {};
        // An empty name means the path ended in a slash. Checking here reports a directory before
        // any rendering, not at the final rename.
        if (name.empty() || (::stat(destination_.c_str(), &st) == 0 && S_ISDIR(st.st_mode))) {
            error = "cannot write '" + destination_ + "': it is a directory";
            return false;
        }
        // "out/a.wav" gives "out/.a.wav.XXXXXX". Staying in the same directory keeps both names on
        // one file system, which rename needs.
        std::string pattern = (slash == std::string::npos ? "" : dir) + "." + name + ".XXXXXX";
        // mkstemp overwrites the X's in place, so it needs a writable buffer ending in a null
        // byte.
        std::vector<char> buffer(pattern.begin(), pattern.end());
        buffer.push_back('\0');
        fd_ = ::mkstemp(buffer.data());
        if (fd_ < 0) {
            error = "cannot write '" + destination_ + "': " + std::strerror(errno);
            return false;
        }
        path_ = buffer.data();
        return true;
    }

    int Fd() const { return fd_; }

    // Makes the file readable as a newly created one would be, then renames it into place.
    bool Commit(std::string& error) {
        // The mask can only be read by setting it, so it is set to 0 and put straight back. With a
        // mask of 022 the file ends up with mode 0644 instead of mkstemp's 0600.
        const mode_t mask = ::umask(0);
        ::umask(mask);
        // The data is synced before the rename, so the final name does not come to stand for
        // contents still waiting to reach the disk.
        if (::fchmod(fd_, 0666 & ~mask) != 0 || ::fsync(fd_) != 0 || ::close(fd_) != 0) {
            fd_ = -1;
            error = "cannot write '" + destination_ + "': " + std::strerror(errno);
            return false;
        }
        fd_ = -1;
        if (::rename(path_.c_str(), destination_.c_str()) != 0) {
            error = "cannot write '" + destination_ + "': " + std::strerror(errno);
            return false;
        }
        // With the path forgotten, the destructor's Discard has nothing to unlink. After a failed
        // rename it is still set, and the temporary file is removed.
        path_.clear();
        return true;
    }

    void Discard() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
        if (!path_.empty()) ::unlink(path_.c_str());
        path_.clear();
    }

private:
    std::string destination_;
    std::string path_;
    int fd_ = -1;
};

class TRawWriter final : public TFrameWriter {
public:
    explicit TRawWriter(int fd, std::unique_ptr<TTempFile> file) : fd_(fd), file_(std::move(file)) {}

    bool Write(const int16_t* samples, int64_t frames) override {
        ToLittleEndian(samples, frames * kChannels, bytes_);
        if (WriteAll(fd_, bytes_.data(), bytes_.size(), error_)) return true;
        error_ = (file_ ? "cannot write the output file: " : "cannot write to standard output: ") + error_;
        return false;
    }
    // Standard output has nothing to commit, since each Write has already passed its bytes to the
    // descriptor.
    bool Finish() override { return !file_ || file_->Commit(error_); }

private:
    int fd_;
    std::unique_ptr<TTempFile> file_;   // null for standard output
    std::vector<unsigned char> bytes_;
};

class TSndFileWriter final : public TFrameWriter {
public:
    TSndFileWriter(std::unique_ptr<TTempFile> file, SNDFILE* sf) : file_(std::move(file)), sf_(sf) {}
    // This body runs before file_ is destroyed, so libsndfile closes while the descriptor is still
    // open.
    ~TSndFileWriter() override {
        if (sf_) sf_close(sf_);
    }

    bool Write(const int16_t* samples, int64_t frames) override {
        if (sf_writef_short(sf_, samples, frames) == frames) return true;
        error_ = std::string("cannot write the output file: ") + sf_strerror(sf_);
        return false;
    }
    bool Finish() override {
        const int rc = sf_close(sf_);
        // sf_close frees the handle, so it is cleared to keep the destructor from closing it
        // again.
        sf_ = nullptr;
        if (rc != 0) {
            error_ = std::string("cannot write the output file: ") + sf_error_number(rc);
            return false;
        }
        // Commit must follow sf_close, which writes out buffered data and completes the header.
        return file_->Commit(error_);
    }

private:
    std::unique_ptr<TTempFile> file_;
    SNDFILE* sf_;
};

}  // namespace

std::unique_ptr<TFrameWriter> OpenFrameWriter(const std::string& path, TOutputFormat format, std::string& error) {
    if (path == "-") return std::make_unique<TRawWriter>(STDOUT_FILENO, nullptr);

    auto file = std::make_unique<TTempFile>(path);
    if (!file->Create(error)) return nullptr;
    if (format == TOutputFormat::Raw) {
        // The descriptor is read first because the order in which arguments are evaluated is not
        // fixed, and file could already be moved from.
        const int fd = file->Fd();
        return std::make_unique<TRawWriter>(fd, std::move(file));
    }

    SF_INFO info{};
    info.samplerate = kSampleRate;
    info.channels = kChannels;
    info.format = (format == TOutputFormat::Flac ? SF_FORMAT_FLAC : SF_FORMAT_WAV) | SF_FORMAT_PCM_16;
    SNDFILE* sf = sf_open_fd(file->Fd(), SFM_WRITE, &info, SF_FALSE);   // the temp file keeps the fd
    if (!sf) {
        error = "cannot write '" + path + "': " + sf_strerror(nullptr);
        return nullptr;
    }
    return std::make_unique<TSndFileWriter>(std::move(file), sf);
}
