/*
 * Hands out a descriptor for audio bytes and decides when they become the path's content. Open
 * picks standard output, where bytes are final once written, or a temporary file beside the
 * destination. The caller writes to Fd() and then calls Commit, which renames the temporary file
 * over the path; destruction without a successful Commit deletes it. Both names share a folder
 * because rename cannot cross file systems.
 */
#include "output_target.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

std::string CannotWrite(const std::string& path, int error) {
    return "cannot write '" + path + "': " + std::strerror(error);
}

// Standard output: written straight to; nothing to commit or take back.
class TStandardOutput final : public TOutputTarget {
public:
    TStandardOutput() : TOutputTarget("-") {}
    int Fd() const override { return STDOUT_FILENO; }
    bool Seekable() const override { return false; }
    bool Commit(std::string&) override { return true; }
    void Abandon() override {}
};

// A temporary file beside the destination; removed unless committed by rename.
class TReplacedFile final : public TOutputTarget {
public:
    explicit TReplacedFile(const std::string& path) : TOutputTarget(path) {}
    ~TReplacedFile() override { Abandon(); }

    bool Create(std::string& error) {
        const std::string& destination = Path();
        const size_t slash = destination.find_last_of('/');
        const std::string dir = slash == std::string::npos ? "." : destination.substr(0, slash + 1);
        const std::string name = slash == std::string::npos ? destination : destination.substr(slash + 1);
        struct stat st {};
        // The name is empty when the path ends in a slash. stat follows links, so a link to a
        // directory is refused too.
        if (name.empty() || (::stat(destination.c_str(), &st) == 0 && S_ISDIR(st.st_mode))) {
            error = "cannot write '" + destination + "': it is a directory";
            return false;
        }
        // For out/a.wav this gives out/.a.wav.XXXXXX. mkstemp replaces the X's in place, so it
        // needs a writable, zero-terminated copy.
        std::string pattern = (slash == std::string::npos ? "" : dir) + "." + name + ".XXXXXX";
        std::vector<char> buffer(pattern.begin(), pattern.end());
        buffer.push_back('\0');
        fd_ = ::mkstemp(buffer.data());
        if (fd_ < 0) {
            error = CannotWrite(destination, errno);
            return false;
        }
        temporary_ = buffer.data();
        return true;
    }

    int Fd() const override { return fd_; }
    bool Seekable() const override { return true; }

    // Makes the file readable as a newly created one would be, then renames it into place.
    bool Commit(std::string& error) override {
        // mkstemp creates the file with mode 0600, so the usual mode is worked out here: a mask of
        // 022 gives 0644. umask() returns the mask only while setting it, hence two calls.
        const mode_t mask = ::umask(0);
        ::umask(mask);
        if (::fchmod(fd_, 0666 & ~mask) != 0 || ::fsync(fd_) != 0 || ::close(fd_) != 0) {
            fd_ = -1;
            error = CannotWrite(Path(), errno);
            return false;
        }
        fd_ = -1;
        // On failure temporary_ stays set, so Abandon still removes the file.
        if (::rename(temporary_.c_str(), Path().c_str()) != 0) {
            error = CannotWrite(Path(), errno);
            return false;
        }
        temporary_.clear();
        return true;
    }

    void Abandon() override {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
        if (!temporary_.empty()) ::unlink(temporary_.c_str());
        temporary_.clear();
    }

private:
    std::string temporary_;
    int fd_ = -1;
};

}  // namespace

std::unique_ptr<TOutputTarget> TOutputTarget::Open(const std::string& path, std::string& error) {
    if (path == "-") return std::make_unique<TStandardOutput>();
    auto file = std::make_unique<TReplacedFile>(path);
    if (!file->Create(error)) return nullptr;
    return file;
}
