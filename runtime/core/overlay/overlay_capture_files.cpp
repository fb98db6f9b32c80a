// The overlay area's doors to the configuration's file helpers: files it
// writes (capture, immutable and history copies) go through the atomic
// writer, so none is ever half-written; files it reads that someone else
// placed (shard side files, immutable copies) are opened only when they are
// regular files, so a FIFO or a device in their place can neither block the
// reader nor feed it without end. In a unit of its own because it is the only
// overlay code that needs the standard library's strings and paths.
#include <cstdio>
#include <string_view>

#include <unistd.h>

#include "config/atomic_file.h"
#include "config/regular_file.h"
#include "runtime/core/overlay/overlay_internal.h"

bool ovl_write_file_atomic(const char* path, const char* data, size_t size)
{
    return CorvalithV4::write_file_atomic(path, std::string_view(data, size));
}

FILE* ovl_open_regular_file(const char* path)
{
    if (!path) return nullptr;
    const int fd = CorvalithV4::open_regular_file(path);
    if (fd < 0) return nullptr;
    FILE* f = fdopen(fd, "rb");
    if (!f) close(fd);
    return f;
}
