// The capture's one door to the configuration's atomic file writer: a file
// is written to a temporary name in its folder, flushed and renamed into
// place, so a capture, immutable or history copy is never half-written. In
// a unit of its own because it is the only capture code that needs the
// standard library's strings and paths.
#include <string_view>

#include "config/atomic_file.h"
#include "runtime/core/overlay_internal.h"

bool ovl_write_file_atomic(const char* path, const char* data, size_t size)
{
    return CorvalithV4::write_file_atomic(path, std::string_view(data, size));
}
