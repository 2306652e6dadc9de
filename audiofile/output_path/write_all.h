// Inside the library: a whole buffer written to a descriptor.
#pragma once

#include <cstddef>

// Writes all `size` bytes, resuming after signals and short writes. 0, or the errno of the
// write that failed.
int WriteAll(int fd, const void* data, size_t size);

// Copies the whole content of `from` (read from its start, whatever its offset) to `to` at
// `to`'s offset. 0, or the errno of the call that failed.
int CopyWhole(int from, int to);
