// Where an audio file's bytes go: standard output ("-"), or a path. A new or regular file is
// written as a temporary file beside it that replaces the path only when complete, so a failed
// or interrupted write leaves the old file as it was.
#pragma once

#include <memory>
#include <string>

class TOutputTarget {
public:
    // Opens `path` for writing, or standard output for "-". Null with `error` set (one line
    // naming the path) when it cannot be written.
    static std::unique_ptr<TOutputTarget> Open(const std::string& path, std::string& error);

    virtual ~TOutputTarget() = default;

    // The descriptor the bytes are written to.
    virtual int Fd() const = 0;
    // Whether the encoder may seek back (to complete a header) on Fd().
    virtual bool Seekable() const = 0;
    // Makes the bytes written the content of the path. False with `error` set on failure;
    // the old content is then unchanged.
    virtual bool Commit(std::string& error) = 0;
    // Leaves the path as it was (as far as it can: bytes written to a device or pipe stay
    // written). Also done by the destructor when not committed.
    virtual void Abandon() = 0;

    const std::string& Path() const { return path_; }

protected:
    explicit TOutputTarget(std::string path) : path_(std::move(path)) {}

private:
    std::string path_;
};
