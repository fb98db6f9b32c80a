// The retail BIOS image search (see retail_bios.h).
#include "host/retail_bios.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "host/host_files.h"
#include "runtime/core/psx_hash.h"

namespace fs = std::filesystem;

namespace {

// Search order inside one folder level: these subfolders ("" is the folder
// itself), then these names.
constexpr const char* kSubdirs[] = {"bios", "", "system", "firmware", "corvalith/bios", "corvalith-v4/bios"};
constexpr const char* kNames[] = {"SCPH1001.BIN", "scph1001.bin", "SCPH-1001.BIN",
                                  "scph-1001.bin", "SCPH1001.bin", "scph1001.BIN"};

} // namespace

HostFileMeasure host_measure_file(const fs::path& path, int64_t only_size)
{
    HostFileMeasure m;
    if (!host_is_file(path.string())) return m;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return m;
    struct stat st;
    // The path could have come to name something else between the test above and the open, so the
    // opened descriptor is checked again; a failure here still leaves size at -1.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return m;
    }
    m.size = st.st_size;
    // An empty file keeps its size but returns with complete false, so a file of 0 bytes never
    // counts as read whole.
    if (m.size <= 0 || (only_size >= 0 && m.size != only_size)) {
        ::close(fd);
        return m;
    }
    uint32_t crc = 0xFFFFFFFFu;
    int64_t done = 0;
    uint8_t buffer[65536];
    while (done < m.size) {
        const size_t want = static_cast<size_t>(std::min<int64_t>(sizeof buffer, m.size - done));
        const ssize_t n = ::read(fd, buffer, want);
        if (n < 0 && errno == EINTR) continue;
        // An early end or a read error leaves done short of size, so complete stays false and crc
        // covers only the bytes that came; callers must test complete before crc.
        if (n <= 0) break;
        crc = crc32_update(crc, buffer, static_cast<size_t>(n));
        done += n;
    }
    ::close(fd);
    m.complete = done == m.size;
    m.crc = ~crc;
    return m;
}

fs::path find_retail_bios_upward(const fs::path& start, int max_levels)
{
    if (start.empty()) return {};
    fs::path dir = start;
    for (int level = 1;; ++level) {
        for (const char* sub : kSubdirs) {
            const fs::path base = *sub ? dir / sub : dir;
            for (const char* name : kNames) {
                const fs::path candidate = base / name;
                const HostFileMeasure m = host_measure_file(candidate, static_cast<int64_t>(kBiosImageBytes));
                if (m.complete && m.crc == kValidatedBiosCrc) return candidate;
            }
        }
        if (max_levels > 0 && level >= max_levels) return {};
        // The climb ends where a path has no further parent: "/" is its own parent, and a relative
        // start such as "a/b" goes to "a" and then to an empty path.
        const fs::path parent = dir.parent_path();
        if (parent.empty() || parent == dir) return {};
        dir = parent;
    }
}
