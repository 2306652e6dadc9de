/*
 * Moves bytes to a descriptor in full: CopyWhole reads its source in pieces of at most 1 MiB and
 * hands each to WriteAll, which loops until the kernel has taken it.
 */
#include "write_all.h"

#include <unistd.h>

#include <cerrno>
#include <vector>

int WriteAll(int fd, const void* data, size_t size) {
    const auto* bytes = static_cast<const unsigned char*>(data);
    while (size > 0) {
        const ssize_t n = ::write(fd, bytes, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        // Zero would leave size unchanged and the loop running for ever, so it counts as an error.
        if (n == 0) return EIO;
        bytes += n;
        size -= static_cast<size_t>(n);
    }
    return 0;
}

int CopyWhole(int from, int to) {
    std::vector<unsigned char> buffer(1 << 20);
    for (off_t at = 0;;) {
        const ssize_t n = ::pread(from, buffer.data(), buffer.size(), at);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return errno;
        if (n == 0) return 0;
        if (const int rc = WriteAll(to, buffer.data(), static_cast<size_t>(n))) return rc;
        at += n;
    }
}
