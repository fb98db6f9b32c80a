// What a process holds, read from /proc: open descriptors, threads, children
// that ended but were never waited for, and resident memory. Tests that repeat
// an operation many times compare these before and after, so a descriptor,
// thread or child left behind by each round shows as growth.
#pragma once

#include <dirent.h>
#include <malloc.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace resource_test {

// Open descriptors of this process.
inline int open_fds()
{
    DIR* dir = opendir("/proc/self/fd");
    if (!dir) return -1;
    int count = 0;
    while (const dirent* entry = readdir(dir))
        if (entry->d_name[0] != '.') ++count;
    closedir(dir);
    return count - 1; // the directory's own descriptor
}

// A number field of /proc/self/status ("Threads", "VmRSS" in KiB), or -1.
inline long status_field(const char* name)
{
    FILE* f = std::fopen("/proc/self/status", "r");
    if (!f) return -1;
    char line[256];
    long value = -1;
    const size_t n = std::strlen(name);
    while (std::fgets(line, sizeof line, f))
        if (std::strncmp(line, name, n) == 0 && line[n] == ':') {
            value = std::strtol(line + n + 1, nullptr, 10);
            break;
        }
    std::fclose(f);
    return value;
}

inline long threads() { return status_field("Threads"); }

// Under AddressSanitizer freed memory waits in a quarantine of hundreds of
// megabytes before it is reused, so resident memory grows with every free;
// there its leak checker judges memory instead.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kResidentMemoryCounts = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
inline constexpr bool kResidentMemoryCounts = false;
#else
inline constexpr bool kResidentMemoryCounts = true;
#endif
#else
inline constexpr bool kResidentMemoryCounts = true;
#endif

// Resident memory in KiB; 0 where it says nothing (see above). The heap first
// gives back what is free: how much freed memory the allocator keeps depends
// on how many allocations were in flight at once, which varies with the load
// on the machine, not with what a round leaves behind.
inline long rss_kib()
{
    if (!kResidentMemoryCounts) return 0;
    malloc_trim(0);
    return status_field("VmRSS");
}

// Children of this process that have ended and were never waited for.
inline int zombie_children()
{
    DIR* dir = opendir("/proc");
    if (!dir) return -1;
    const std::string me = std::to_string(getpid());
    int count = 0;
    while (const dirent* entry = readdir(dir)) {
        if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
        const std::string path = std::string("/proc/") + entry->d_name + "/stat";
        FILE* f = std::fopen(path.c_str(), "r");
        if (!f) continue;
        char buffer[512];
        const size_t got = std::fread(buffer, 1, sizeof buffer - 1, f);
        std::fclose(f);
        buffer[got] = '\0';
        // "pid (name) S ppid ...": the name may hold blanks and parentheses.
        const char* close = std::strrchr(buffer, ')');
        char state = 0;
        long parent = 0;
        if (close && std::sscanf(close + 1, " %c %ld", &state, &parent) == 2 && state == 'Z' &&
            std::to_string(parent) == me)
            ++count;
    }
    closedir(dir);
    return count;
}

} // namespace resource_test
