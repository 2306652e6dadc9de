// Inside the library: a whole buffer written to a descriptor.
#pragma once

#include <cstddef>

// Writes all `size` bytes, resuming after signals and short writes. 0, or the errno of the
// write that failed.
int WriteAll(int fd, const void* data, size_t size);
