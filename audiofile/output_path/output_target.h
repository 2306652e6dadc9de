// Where the bytes of every file the programs keep or make go (audio files, session records,
// pictures): one way for all of them. What a path promises:
// - A missing path or a regular file (a symbolic link is followed; the link stays a link): the
//   bytes go to an unnamed temporary file in the real file's folder, which takes the path's
//   name only when complete (fsync, link into place, rename over the old file, fsync of the
//   folder). Until then the old file is untouched; a killed process leaves nothing behind.
//   The new file keeps the old one's permission bits (and owner and group where permitted).
//   A file with further hard links is written through instead, so every name sees the new
//   content: the render is completed beside it first and copied in only when complete.
// - Anything else (a character device such as /dev/null, a FIFO, standard output as "-" or
//   /dev/stdout): opened and written straight to, never replaced; a FIFO once a reader has
//   it open, waited for at most 10 s (then refused: no reader came). A format that completes its
//   header at the end (WAV, FLAC) reaches a stream that cannot seek only when complete.
// - Refused before any audio is made: a directory; a file the user could not write (its
//   permission bits, or a read-only file system), even where root could override them; a
//   folder where the temporary file cannot be made; a symbolic link, a FIFO or a file in a
//   folder that everyone may write to and only owners may delete from (/tmp), when neither the
//   user nor the folder's owner made it (as the kernel's protected lookups refuse them).
// No name but the path and the links it leads through is ever opened or followed: a temporary
// file is unnamed, or made under a random name that must not exist yet (never through a link).
#pragma once

#include <memory>
#include <string>
#include <string_view>

// The temporary file of a new or regular file: unnamed where the file system can make one,
// else a hidden named one; Named always takes the second way (the tests' way to reach it).
enum class TTemporaryFile { UnnamedWherePossible, Named };

class TOutputTarget {
public:
    // Opens `path` for writing, or standard output for "-". `needsSeek`: the format goes back
    // to complete its header, so a stream gets the bytes only when they are complete. Null
    // with `error` set (one line naming the path) when it cannot or may not be written.
    static std::unique_ptr<TOutputTarget> Open(const std::string& path, bool needsSeek, std::string& error,
                                               TTemporaryFile temporary = TTemporaryFile::UnnamedWherePossible);

    virtual ~TOutputTarget() = default;

    // The descriptor the bytes are written to.
    virtual int Fd() const = 0;
    // Whether the encoder may seek back (to complete a header) on Fd().
    virtual bool Seekable() const = 0;
    // Makes the bytes written the content of the path. False with `error` set on failure;
    // the old content is then unchanged.
    virtual bool Commit(std::string& error) = 0;
    // Leaves the path as it was (bytes already written to a device or pipe stay written).
    // Also done by the destructor when not committed.
    virtual void Abandon() = 0;

    const std::string& Path() const { return path_; }

protected:
    explicit TOutputTarget(std::string path) : path_(std::move(path)) {}

private:
    std::string path_;
};

// `bytes` as the whole content of `path` (not "-"), kept as Open and Commit keep it. Empty on
// success, else one line naming the path and the reason.
std::string WriteWholeFile(const std::string& path, std::string_view bytes);
// The same into a target already opened (a caller that refuses a path before its work).
std::string WriteWholeFile(TOutputTarget& target, std::string_view bytes);
