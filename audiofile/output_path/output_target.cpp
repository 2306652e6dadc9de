#include "output_target.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <vector>

#include "write_all.h"

namespace {

constexpr int kMaxLinks = 40;   // as the kernel's own limit on links followed in one lookup
// A FIFO is opened once a reader has it open: waited for at most this long (a pipeline's reader
// starts beside the writer), looked for every 10 ms.
constexpr int kFifoReaderWaitMs = 10'000;
constexpr int kFifoReaderPollMs = 10;

std::string CannotWrite(const std::string& path, const std::string& why) {
    return "cannot write '" + path + "': " + why;
}
std::string CannotWrite(const std::string& path, int error) { return CannotWrite(path, std::strerror(error)); }

std::string Folder(const std::string& path) {
    const size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// Whether an entry owned by `owner` in `folder` is one planted there for the user by someone
// else: the folder is one that everyone may write to and only owners delete from (/tmp), and
// neither the user nor the folder's owner made the entry. The kernel's protected lookups refuse
// to follow or write into such entries (links, FIFOs, files); so does every writer here, whatever
// the system's settings, as a link or a hard link there would lead the output onto any file.
bool PlantedInSharedFolder(const std::string& folder, uid_t owner) {
    struct stat in {};
    if (::stat(folder.c_str(), &in) != 0) return false;
    return (in.st_mode & S_ISVTX) && (in.st_mode & S_IWOTH) && owner != ::geteuid() && owner != in.st_uid;
}

// Opens the FIFO `path` for writing once a reader has it open, at most kFifoReaderWaitMs later
// (a plain open would wait for ever for a reader that never comes); the descriptor then blocks
// as any other. -1 with errno set: ENXIO when no reader came, EINTR when a signal came first.
int OpenFifoForWriting(const std::string& path) {
    for (int waited = 0;; waited += kFifoReaderPollMs) {
        const int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
        if (fd >= 0) {
            const int flags = ::fcntl(fd, F_GETFL);
            if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
                const int rc = errno;
                ::close(fd);
                errno = rc;
                return -1;
            }
            return fd;
        }
        if (errno != ENXIO || waited >= kFifoReaderWaitMs) return -1;
        const timespec pause{0, kFifoReaderPollMs * 1'000'000L};
        if (::nanosleep(&pause, nullptr) != 0) return -1;   // a signal: the caller decides
    }
}

// Where the name finally points: symbolic links of the last component followed, one by one,
// so that a link to a missing file names the file to create. `throughProc` is set when a link
// lies in /proc (as /dev/stdout and /dev/fd/N lead there): such a name stands for an open
// descriptor, and only the kernel can follow it; `descriptor` is then the descriptor of this
// process it names, or -1.
int FollowLinks(std::string path, std::string& real, bool& throughProc, int& descriptor) {
    throughProc = false;
    descriptor = -1;
    const std::string ownDescriptors = "/proc/" + std::to_string(::getpid()) + "/fd";
    for (int hop = 0; hop <= kMaxLinks; ++hop) {
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0) {
            if (errno != ENOENT) return errno;
            real = path;
            return 0;
        }
        if (!S_ISLNK(st.st_mode)) {
            real = path;
            return 0;
        }
        char* folder = ::realpath(Folder(path).c_str(), nullptr);
        if (!folder) return errno;
        const std::string where = folder;
        std::free(folder);
        if (where == "/proc" || where.starts_with("/proc/")) {
            throughProc = true;
            const std::string name = path.substr(path.find_last_of('/') + 1);
            if (where == ownDescriptors && !name.empty() && name.size() < 8 &&
                name.find_first_not_of("0123456789") == std::string::npos) {
                descriptor = std::stoi(name);
            }
            real = path;
            return 0;
        }
        if (PlantedInSharedFolder(where, st.st_uid)) return EACCES;
        std::vector<char> target(static_cast<size_t>(st.st_size > 0 ? st.st_size : 255) + 2);
        const ssize_t n = ::readlink(path.c_str(), target.data(), target.size() - 1);
        if (n < 0) return errno;
        const std::string to(target.data(), static_cast<size_t>(n));
        path = to.starts_with('/') ? to : Folder(path) + "/" + to;
    }
    return ELOOP;
}

// Whether the user may write the file by its permissions. Root passes every permission
// check, so for root a file that allows nobody to write is taken as protected on purpose.
int WritePermission(const std::string& path, const struct stat& st) {
    if (::faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS) != 0) return errno;
    if (::geteuid() == 0 && (st.st_mode & 0222) == 0) return EACCES;
    return 0;
}

// A short random name for a file in `folder`, so that names of any length the file system
// takes leave room for it.
std::string TemporaryName(const std::string& folder) {
    static constexpr char kLetters[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    unsigned char random[10] = {};
    if (::getrandom(random, sizeof random, 0) != static_cast<ssize_t>(sizeof random)) {
        const auto seed = static_cast<unsigned>(::getpid()) ^ static_cast<unsigned>(reinterpret_cast<uintptr_t>(&random));
        for (size_t i = 0; i < sizeof random; ++i) random[i] = static_cast<unsigned char>(seed >> (i % 4 * 8));
    }
    std::string name = folder + "/.flumbarra-";
    for (unsigned char r : random) name += kLetters[r % (sizeof kLetters - 1)];
    return name;
}

void CloseQuietly(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

// An unnamed file for bytes on their way to a stream, in $TMPDIR or /tmp.
int OpenSpool() {
    const char* dir = std::getenv("TMPDIR");
    const int fd = ::open(dir && *dir ? dir : "/tmp", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd >= 0 || !dir || !*dir) return fd;
    return ::open("/tmp", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
}

// Standard output, a device, a FIFO: written straight to; nothing to put in place. A format
// that completes its header at the end cannot do so on a stream: it is then made whole in a
// spool file first and sent on when complete (an abandoned one sends nothing).
class TDirectOutput final : public TOutputTarget {
public:
    TDirectOutput(const std::string& path, int fd, bool owned) : TOutputTarget(path), stream_(fd), owned_(owned) {}
    ~TDirectOutput() override { Abandon(); }

    bool Prepare(bool needsSeek, std::string& error) {
        if (!needsSeek || ::lseek(stream_, 0, SEEK_CUR) >= 0) return true;   // /dev/null seeks
        spool_ = OpenSpool();
        if (spool_ < 0) {
            error = CannotWrite(Path(), std::string("no temporary file to complete the format in: ") + std::strerror(errno));
            return false;
        }
        return true;
    }

    int Fd() const override { return spool_ >= 0 ? spool_ : stream_; }
    bool Seekable() const override { return spool_ >= 0 || ::lseek(stream_, 0, SEEK_CUR) >= 0; }
    bool Commit(std::string& error) override {
        int rc = spool_ >= 0 ? CopyWhole(spool_, stream_) : 0;
        CloseQuietly(spool_);
        if (owned_ && stream_ >= 0) {
            const int fd = stream_;
            stream_ = -1;
            if (::close(fd) != 0 && errno != EINTR && rc == 0) rc = errno;
        }
        if (rc == 0) return true;
        error = CannotWrite(Path(), rc);
        return false;
    }
    void Abandon() override {
        CloseQuietly(spool_);
        if (owned_) CloseQuietly(stream_);
    }

private:
    int stream_;
    bool owned_;
    int spool_ = -1;
};

// A missing or regular file: the content is made in a temporary file in the same folder and
// put in place when complete.
class TReplacedFile final : public TOutputTarget {
public:
    TReplacedFile(const std::string& path, std::string real) : TOutputTarget(path), real_(std::move(real)) {}
    ~TReplacedFile() override { Abandon(); }

    bool Open(TTemporaryFile temporary, std::string& error) {
        struct stat st {};
        if (::stat(real_.c_str(), &st) == 0) {
            if (S_ISDIR(st.st_mode)) return Fail(error, "it is a directory");
            if (PlantedInSharedFolder(Folder(real_), st.st_uid)) return Fail(error, EACCES);
            if (const int rc = WritePermission(real_, st)) {
                return Fail(error, rc == EACCES ? std::string("the file is write-protected (permission denied); "
                                                              "make it writable or choose another name")
                                                : std::strerror(rc));
            }
            old_ = st;
            exists_ = true;
            if (st.st_nlink > 1) {
                // Written through: the other names of the file see the new content too.
                target_ = ::open(real_.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY);
                if (target_ < 0) return Fail(error, std::strerror(errno));
            }
        } else if (errno != ENOENT) {
            return Fail(error, std::strerror(errno));
        }
        if (!real_.empty() && real_.back() == '/') return Fail(error, "it is a directory");

        folder_ = Folder(real_);
        int unnamedError = EOPNOTSUPP;
        if (temporary == TTemporaryFile::UnnamedWherePossible) {
            fd_ = ::open(folder_.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
            unnamedError = errno;
            if (fd_ >= 0 && ::access(ProcName().c_str(), F_OK) != 0) {   // no /proc to link it by
                CloseQuietly(fd_);
                unnamedError = EOPNOTSUPP;
            }
        }
        if (fd_ < 0 && unnamedError == EACCES) {
            return Fail(error, "cannot make a file in its folder '" + folder_ + "' (permission denied)");
        }
        // Other refusals than "not supported here" are the folder's own (missing, read-only...).
        if (fd_ < 0 && unnamedError != EOPNOTSUPP && unnamedError != EISDIR && unnamedError != EINVAL) {
            return Fail(error, unnamedError);
        }
        if (fd_ < 0) {
            // File systems without unnamed files: a hidden named one, removed unless committed.
            for (int attempt = 0; attempt < 100 && fd_ < 0; ++attempt) {
                temporary_ = TemporaryName(folder_);
                fd_ = ::open(temporary_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
                const int openError = errno;
                if (fd_ < 0) temporary_.clear();
                if (fd_ < 0 && openError != EEXIST) return Fail(error, openError);
            }
            if (fd_ < 0) return Fail(error, "no free temporary name in its folder");
        }
        return true;
    }

    int Fd() const override { return fd_; }
    bool Seekable() const override { return true; }

    bool Commit(std::string& error) override {
        if (fd_ < 0) return Fail(error, "already closed");
        const bool ok = target_ >= 0 ? CopyIntoTarget(error) : PutInPlace(error);
        Abandon();
        return ok;
    }

    void Abandon() override {
        CloseQuietly(fd_);
        CloseQuietly(target_);
        if (!temporary_.empty()) ::unlink(temporary_.c_str());
        temporary_.clear();
    }

private:
    bool Fail(std::string& error, const std::string& why) {
        error = CannotWrite(Path(), why);
        return false;
    }
    bool Fail(std::string& error, int code) { return Fail(error, std::strerror(code)); }

    std::string ProcName() const { return "/proc/self/fd/" + std::to_string(fd_); }

    // The old file's permission bits, owner and group (where the user may give them), or
    // those of a new file.
    void TakeOldAttributes() {
        if (!exists_) {
            const mode_t mask = ::umask(0);
            ::umask(mask);
            ::fchmod(fd_, 0666 & ~mask);
            return;
        }
        // Set-user and set-group bits only stay on a file that keeps its owner.
        const bool sameOwner = ::fchown(fd_, old_.st_uid, old_.st_gid) == 0;
        if (!sameOwner) (void)!::fchown(fd_, static_cast<uid_t>(-1), old_.st_gid);
        ::fchmod(fd_, old_.st_mode & (sameOwner ? 07777 : 0777));
    }

    bool PutInPlace(std::string& error) {
        TakeOldAttributes();
        if (::fsync(fd_) != 0) return Fail(error, errno);
        if (temporary_.empty()) {
            // The unnamed file gets a hidden name first: rename is what replaces a file in one step.
            for (int attempt = 0; attempt < 100 && temporary_.empty(); ++attempt) {
                std::string name = TemporaryName(folder_);
                if (::linkat(AT_FDCWD, ProcName().c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) == 0) {
                    temporary_ = std::move(name);
                } else if (errno != EEXIST) {
                    return Fail(error, errno);
                }
            }
            if (temporary_.empty()) return Fail(error, "no free temporary name in its folder");
        }
        if (::rename(temporary_.c_str(), real_.c_str()) != 0) return Fail(error, errno);
        temporary_.clear();
        // The rename itself is made durable by syncing the folder.
        const int folder = ::open(folder_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (folder >= 0) {
            ::fsync(folder);
            ::close(folder);
        }
        const int fd = fd_;
        fd_ = -1;
        if (::close(fd) != 0 && errno != EINTR) return Fail(error, errno);
        return true;
    }

    // A file with several names: the complete content is copied over the old one, with the
    // space reserved first so that a full disk stops the copy before it changes anything.
    bool CopyIntoTarget(std::string& error) {
        const off_t size = ::lseek(fd_, 0, SEEK_END);
        if (size < 0) return Fail(error, errno);
        if (size > old_.st_size && ::fallocate(target_, FALLOC_FL_KEEP_SIZE, 0, size) != 0 &&
            errno != EOPNOTSUPP) {
            return Fail(error, errno);
        }
        if (const int rc = CopyWhole(fd_, target_)) return Fail(error, rc);
        if (::ftruncate(target_, size) != 0 || ::fsync(target_) != 0) return Fail(error, errno);
        const int fd = target_;
        target_ = -1;
        if (::close(fd) != 0 && errno != EINTR) return Fail(error, errno);
        return true;
    }

    std::string real_;        // the file the name finally points to
    std::string folder_;      // its folder, where the temporary file lives
    std::string temporary_;   // the temporary file's name, while it has one
    int fd_ = -1;             // the temporary file
    int target_ = -1;         // the old file itself, when written through
    bool exists_ = false;
    struct stat old_ {};
};

}  // namespace

std::unique_ptr<TOutputTarget> TOutputTarget::Open(const std::string& path, bool needsSeek, std::string& error,
                                                   TTemporaryFile temporary) {
    if (path == "-") {
        auto out = std::make_unique<TDirectOutput>(path, STDOUT_FILENO, false);
        if (!out->Prepare(needsSeek, error)) return nullptr;
        return out;
    }
    if (path.empty()) {
        error = "cannot write '': no file name given";
        return nullptr;
    }
    std::string real;
    bool throughProc = false;
    int descriptor = -1;
    if (const int rc = FollowLinks(path, real, throughProc, descriptor)) {
        error = CannotWrite(path, rc);
        return nullptr;
    }
    struct stat st {};
    const bool exists = ::stat(path.c_str(), &st) == 0;
    if (exists && S_ISFIFO(st.st_mode) && !throughProc && PlantedInSharedFolder(Folder(real), st.st_uid)) {
        error = CannotWrite(path, EACCES);
        return nullptr;
    }
    if (throughProc || (exists && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode))) {
        // Opened as it is, by the kernel's own lookup: the device, the FIFO or the descriptor
        // the name stands for.
        // A name of one of this process's descriptors (/dev/stdout) is that descriptor, written
        // where it stands, as a shell's redirection left it.
        const int fd = descriptor >= 0       ? ::fcntl(descriptor, F_DUPFD_CLOEXEC, 3)
                       : S_ISFIFO(st.st_mode) ? OpenFifoForWriting(path)
                                              : ::open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY);
        if (fd < 0 && errno == ENXIO && S_ISFIFO(st.st_mode)) {
            error = CannotWrite(path, "no reader opened the FIFO within " + std::to_string(kFifoReaderWaitMs / 1000) + " s");
            return nullptr;
        }
        if (fd < 0) {
            error = CannotWrite(path, errno);
            return nullptr;
        }
        auto direct = std::make_unique<TDirectOutput>(path, fd, true);
        if (!direct->Prepare(needsSeek, error)) return nullptr;
        return direct;
    }
    auto file = std::make_unique<TReplacedFile>(path, real);
    if (!file->Open(temporary, error)) return nullptr;
    return file;
}

std::string WriteWholeFile(TOutputTarget& target, std::string_view bytes) {
    if (const int rc = WriteAll(target.Fd(), bytes.data(), bytes.size())) {
        target.Abandon();
        return CannotWrite(target.Path(), rc);
    }
    std::string error;
    return target.Commit(error) ? std::string() : error;
}

std::string WriteWholeFile(const std::string& path, std::string_view bytes) {
    if (path == "-") return "cannot write '-': a file name is needed here";
    std::string error;
    const std::unique_ptr<TOutputTarget> target = TOutputTarget::Open(path, false, error);
    if (!target) return error;
    return WriteWholeFile(*target, bytes);
}
