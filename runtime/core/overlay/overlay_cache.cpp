// The shard cache as the runtime sees it: the folder layout and file-name
// grammar, the scan that builds the cache index and the lazy manifest index
// once at start-up, the ABI preflight that throws out stale shards (their
// files stay: a compiler may be publishing them), the `.ranges` manifest
// reader with its structural checks, the BIOS-resident marker, and the two
// helpers the set-up worker uses to choose the compile backend. Loading a
// shard is overlay_loader.cpp's; files that appear after the scan are seen at
// the next start. Nothing here prints except the optional inventory.
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>

#include <dirent.h>
#include <dlfcn.h>
#include <elf.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "runtime/core/bus.h"
#include "runtime/core/env_switch.h"
#include "runtime/core/overlay/overlay_internal.h"

// ---- state ----

char s_cache_dir[512];
// Together with s_cache_dir and s_config_hash this makes up the folder path in ovl_backend_dir, so
// the three must be set before scan_cache_dir runs.
char s_game_id[64];
uint32_t s_config_hash = 0;
char s_last_msg[kOverlayLastMessageBytes];
char s_backend_msg[kOverlayLastMessageBytes];
// The position in this array is the bundle number that s_lazy_man and s_lazy_bundle_head refer to.
// The preflight moves entries around, so functions are indexed only after it has finished.
OverlayCacheEntry s_cache_idx[kOvlCacheIndexCap];
int s_cache_idx_count = 0;
LazyManifestEntry s_lazy_man[kOvlLazyCap];
int s_lazy_man_n = 0;
// Lists are chained by array index, with -1 for empty, because 0 is a valid index. Bucket and
// bundle lists take new entries at the head, while page lists take them at the tail.
int32_t s_lazy_entry_head[kOvlLazyBuckets];
int32_t s_lazy_entry_tail[kOvlLazyBuckets];
int32_t s_lazy_bundle_head[kOvlCacheIndexCap];
int32_t s_lazy_page_head[kOvlRamPages];
int32_t s_lazy_page_tail[kOvlRamPages];
// One link ties one function to one RAM page, so a function whose code spans three pages uses
// three links.
OverlayLink s_lazy_range_links[kOvlLazyLinkCap];
int s_lazy_range_link_n = 0;
int s_lazy_man_overflow = 0;

extern "C" {
const char kOverlayPlatformTag[] = "linux-x64";
uint32_t s_exact_entry_bitmap[16384];
}

namespace {

constexpr char kResidentMarker[] = "corvalith bios resident shard v1";
constexpr char kHeaderPrefix[] = "# corvalith overlay provenance ";
constexpr char kHeaderHosted[] = "# corvalith overlay provenance hosted-v1";
constexpr char kHeaderOrphan[] = "# corvalith overlay provenance orphan-v1";
constexpr size_t kLineMax = 160;      // a line this long or longer is an error
constexpr size_t kLineTextMax = 128;  // characters allowed before the first CR
constexpr size_t kShortName = 20;     // XXXXXXXX_XXXXXXXX.so
constexpr size_t kLongName = 29;      // XXXXXXXX_XXXXXXXX_XXXXXXXX.so

// The backend trees, in scan order.
struct BackendTree {
    const char* name;
    uint8_t kind;
};
constexpr BackendTree kBackendTrees[] = {{"gcc", kOvlKindGcc}, {"tcc", kOvlKindTcc}};

// -1 means the search of PATH has not been made yet; 0 and 1 are its stored answers.
int s_toolchain_available = -1; // decided once

// The carriage return counts as a blank, so a manifest line with a CRLF ending passes the "nothing
// may follow" checks. The newline needs no case, since parse_manifest takes it off.
bool is_blank(int c)
{
    return c == '\t' || c == '\v' || c == '\f' || c == '\r' || c == ' ';
}

// Both letter cases are accepted. Callers convert through unsigned char first, so a byte above 127
// does not arrive as a negative number.
int hex_value(int c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

} // namespace

// The text is cut to fit the buffer, terminator included. No argument may point into s_last_msg
// itself, because vsnprintf would then read the buffer it is writing.
void loader_log(const char* format, ...)
{
    va_list ap;
    va_start(ap, format);
    std::vsnprintf(s_last_msg, sizeof s_last_msg, format, ap);
    va_end(ap);
}

extern "C" const char* overlay_loader_last_message(void)
{
    return s_last_msg;
}

// ---- file names ----

extern "C" int parse_hex8(const char* text, uint32_t* out)
{
    uint32_t v = 0;
    for (int i = 0; i < 8; ++i) {
        const int d = hex_value(static_cast<unsigned char>(text[i]));
        if (d < 0) return 0;
        v = (v << 4) | static_cast<uint32_t>(d);
    }
    if (out) *out = v;
    return 1;
}

// For example, 80010000_1234ABCD.so gives region 0x80010000 and second 0x1234ABCD. A third group,
// where present, must be valid hex but its value is dropped. The outputs are written only when the
// whole name fits the grammar.
extern "C" int psx_overlay_cache_name_parse(const char* name, uint32_t* region_out, uint32_t* second_out)
{
    if (!name) return 0;
    const size_t n = std::strlen(name);
    // The length is settled first, so the fixed positions read below lie inside the string:
    // 8+1+8+3 = 20 characters, or 29 with another underscore and group.
    if (n != kShortName && n != kLongName) return 0;
    uint32_t region = 0, second = 0;
    if (!parse_hex8(name, &region) || name[8] != '_' || !parse_hex8(name + 9, &second)) return 0;
    if (n == kLongName && (name[17] != '_' || !parse_hex8(name + 18, nullptr))) return 0;
    if (std::strcmp(name + n - 3, ".so") != 0) return 0;
    if (region_out) *region_out = region;
    if (second_out) *second_out = second;
    return 1;
}

// Swaps the .so ending for the suffix, so dir/a.so with ".ranges" becomes dir/a.ranges. When the
// result is false, out may be untouched or hold a cut path and must not be used.
bool ovl_side_file(const char* shard_path, const char* suffix, char* out, size_t size)
{
    const size_t n = std::strlen(shard_path);
    if (n < 3 || std::strcmp(shard_path + n - 3, ".so") != 0) return false;
    const int w = std::snprintf(out, size, "%.*s%s", static_cast<int>(n - 3), shard_path, suffix);
    return w > 0 && static_cast<size_t>(w) < size;
}

// The last folder name carries the codegen version, build tag, config hash and flavour, so shards
// built under different values land in different folders. With tag_only just that name is written
// and backend is not read, so it may be null. Both formats must spell the tag alike, because the
// mismatch search compares it with folder names on disk.
bool ovl_backend_dir(char* out, size_t size, const char* backend, bool tag_only)
{
    int w;
    if (tag_only) {
        w = std::snprintf(out, size, "cg%d_%08x_gc%08x_f%u", int(kOvlCodegenVersion), unsigned(kOvlRuntimeBuildTag),
                          unsigned(s_config_hash), unsigned(kOvlFlavour));
    } else {
        w = std::snprintf(out, size, "%s/%s/%s/%s/cg%d_%08x_gc%08x_f%u", s_cache_dir, s_game_id, backend,
                          kOverlayPlatformTag, int(kOvlCodegenVersion), unsigned(kOvlRuntimeBuildTag),
                          unsigned(s_config_hash), unsigned(kOvlFlavour));
    }
    return w > 0 && static_cast<size_t>(w) < size;
}

// ---- directory scan ----

extern "C" int psx_overlay_posix_scan_cache_dir(const char* dir, OverlayScanCallback callback, void* context)
{
    if (!dir) return 0;
    DIR* d = opendir(dir);
    if (!d) return 0;
    int count = 0;
    OverlayPosixCacheFile rec;
    while (const dirent* e = readdir(d)) {
        uint32_t region = 0, second = 0;
        if (!psx_overlay_cache_name_parse(e->d_name, &region, &second)) continue;
        const int w = std::snprintf(rec.path, sizeof rec.path, "%s/%s", dir, e->d_name);
        // A path that does not fit is skipped rather than used, since a cut path could name a
        // different file.
        if (w <= 0 || static_cast<size_t>(w) >= sizeof rec.path) continue;
        struct stat st;
        // stat follows symbolic links, so a link to a regular file is accepted as a shard as well.
        if (stat(rec.path, &st) != 0 || !S_ISREG(st.st_mode)) continue;
        std::memcpy(rec.name, e->d_name, std::strlen(e->d_name) + 1); // 20 or 29 characters
        rec.region = region;
        rec.second = second;
        rec.mtime = static_cast<int64_t>(st.st_mtime);
        // Counted before the callback runs, so a file at which the callback stops the scan is
        // included in the result.
        ++count;
        if (callback && callback(&rec, context) != 0) break;
    }
    closedir(d);
    return count;
}

// Compares the text exactly. The indexing pass and the preflight both get their paths from the
// same scan function with the same folder string, which is what makes them match.
int ovl_cache_find(const char* path)
{
    for (int i = 0; i < s_cache_idx_count; ++i) {
        if (std::strcmp(s_cache_idx[i].path, path) == 0) return i;
    }
    return -1;
}

// The marker text may stand anywhere in the first 255 bytes of the side file. Without a readable
// side file the shard counts as not resident.
int cache_path_is_bios_resident(const char* shard_path)
{
    char marker[kOvlPathBytes + 16];
    if (!ovl_side_file(shard_path, ".resident", marker, sizeof marker)) return 0;
    FILE* f = ovl_open_regular_file(marker);
    if (!f) return 0;
    char head[255];
    const size_t n = std::fread(head, 1, sizeof head, f);
    std::fclose(f);
    return memmem(head, n, kResidentMarker, sizeof kResidentMarker - 1) != nullptr ? 1 : 0;
}

// Scan callback that fills the index; context points to the kind byte of the tree being scanned.
// Returning 1 stops the scan, which happens only when the index is full.
int add_posix_cache_file(const OverlayPosixCacheFile* file, void* context)
{
    const size_t n = std::strlen(file->name);
    if ((n != kShortName && n != kLongName) || file->name[8] != '_' || (n == kLongName && file->name[17] != '_')) {
        return 0;
    }
    if (s_cache_idx_count >= int(kOvlCacheIndexCap)) {
        loader_log("*** CACHE INDEX FULL (%d): further DLLs near %s are being IGNORED — their regions will run "
                   "interpreted. Raise CACHE_IDX_CAP.",
                   int(kOvlCacheIndexCap), file->path);
        return 1;
    }
    // A path that is already indexed keeps its first entry, so scanning the same folder again adds
    // no duplicates.
    if (ovl_cache_find(file->path) >= 0) return 0;
    OverlayCacheEntry& e = s_cache_idx[s_cache_idx_count++];
    std::memset(&e, 0, sizeof e);
    e.region = file->region;
    e.mtime = file->mtime;
    e.kind = *static_cast<const uint8_t*>(context);
    e.resident = cache_path_is_bios_resident(file->path);
    std::snprintf(e.path, sizeof e.path, "%s", file->path);
    return 0;
}

// ---- ABI preflight ----

namespace {

// Fills the gap with the last entry: with five entries, removing number 1 moves number 4 into its
// place. Index positions therefore change, and this must not run once lazy entries hold bundle
// numbers. A path that is not indexed is ignored.
void cache_remove(const char* path)
{
    const int i = ovl_cache_find(path);
    if (i < 0) return;
    s_cache_idx[i] = s_cache_idx[s_cache_idx_count - 1];
    --s_cache_idx_count;
}

} // namespace

// Tells a cut-off library apart before dlopen maps it, because touching a mapped page past the end
// of the file raises SIGBUS instead of returning an error. Files that are not 64-bit little-endian
// ELF pass as complete and are left for dlopen to judge. The text in why is written only when the
// result is false.
bool ovl_shard_image_complete(const char* path, char* why, size_t why_size)
{
    FILE* f = ovl_open_regular_file(path);
    if (!f) return true; // dlopen tells why it cannot open it
    bool complete = true;
    struct stat st;
    Elf64_Ehdr eh;
    if (fstat(fileno(f), &st) == 0 && std::fread(&eh, 1, sizeof eh, f) == sizeof eh &&
        std::memcmp(eh.e_ident, ELFMAG, SELFMAG) == 0 && eh.e_ident[EI_CLASS] == ELFCLASS64 &&
        eh.e_ident[EI_DATA] == ELFDATA2LSB && eh.e_phentsize == sizeof(Elf64_Phdr)) {
        const uint64_t size = static_cast<uint64_t>(st.st_size);
        const uint64_t table = uint64_t(eh.e_phnum) * sizeof(Elf64_Phdr);
        // Testing the offset first keeps the subtraction from wrapping, and no sum is formed that
        // could overflow. With 1000 bytes, an offset of 64 and 20 headers of 56 bytes, the table
        // needs 1120 but only 936 remain, so the file is cut.
        if (eh.e_phoff > size || table > size - eh.e_phoff) {
            std::snprintf(why, why_size, "truncated shared library: its program headers end past its %llu bytes",
                          static_cast<unsigned long long>(size));
            complete = false;
        }
        for (uint32_t i = 0; complete && i < eh.e_phnum; ++i) {
            Elf64_Phdr ph;
            if (std::fseek(f, static_cast<long>(eh.e_phoff + i * sizeof ph), SEEK_SET) != 0 ||
                std::fread(&ph, 1, sizeof ph, f) != sizeof ph) {
                break; // dlopen reads them itself and says so
            }
            // A segment with no bytes in the file, such as pure zero-filled data, cannot be cut
            // off, so its offset is not examined.
            if (ph.p_filesz != 0 && (ph.p_offset > size || ph.p_filesz > size - ph.p_offset)) {
                std::snprintf(why, why_size,
                              "truncated shared library: a segment ends at byte %llu of its %llu bytes",
                              static_cast<unsigned long long>(ph.p_offset + ph.p_filesz),
                              static_cast<unsigned long long>(size));
                complete = false;
            }
        }
    }
    std::fclose(f);
    return complete;
}

// Scan callback that loads a shard just long enough to ask for its ABI number. Rejecting one takes
// it out of the index and leaves the file alone. It returns 0 in every case, so one bad shard does
// not end the sweep.
int posix_abi_sweep_file(const OverlayPosixCacheFile* file, void* context)
{
    auto* counters = static_cast<SweepCounters*>(context);
    char cut[160];
    const bool complete = ovl_shard_image_complete(file->path, cut, sizeof cut);
    // RTLD_NOW resolves function symbols here, so an unresolved one fails the load instead of
    // surfacing at a later call.
    void* h = complete ? dlopen(file->path, RTLD_NOW | RTLD_LOCAL) : nullptr;
    if (!h) {
        const char* why = complete ? dlerror() : cut;
        loader_log("ABI preflight rejecting unloadable %s: %s", file->path, why ? why : "unknown dlopen error");
        cache_remove(file->path);
        ++counters->rejected;
        return 0;
    }
    auto abi_fn = reinterpret_cast<uint32_t (*)(void)>(dlsym(h, "overlay_abi"));
    // A library without overlay_abi gets 0, which differs from the expected 21 and is rejected by
    // the same comparison as an old version.
    const uint32_t abi = abi_fn ? abi_fn() : 0;
    dlclose(h);
    if (abi == kOverlayAbiVersion) {
        ++counters->kept;
        return 0;
    }
    loader_log("ABI preflight rejecting %s: dll=0x%X runtime=0x%X", file->path, abi, unsigned(kOverlayAbiVersion));
    cache_remove(file->path);
    ++counters->rejected;
    return 0;
}

// The marker carries the ABI number in hex, .abi_00000015.ok for version 21, so raising the
// version makes the old marker irrelevant and the folder is swept again. While a matching marker
// exists, no shard in the folder is opened here.
void abi_preflight_sweep(const char* dir)
{
    char marker[kOvlPathBytes + 32];
    std::snprintf(marker, sizeof marker, "%s/.abi_%08x.ok", dir, unsigned(kOverlayAbiVersion));
    if (access(marker, F_OK) == 0) return;
    SweepCounters counters{0, 0};
    psx_overlay_posix_scan_cache_dir(dir, posix_abi_sweep_file, &counters);
    if (counters.rejected > 0) {
        loader_log("abi preflight: rejected %d stale DLL(s), kept %d in %s", counters.rejected, counters.kept, dir);
        return;
    }
    // Only a folder whose every shard passed gets the marker, so a stale file
    // is looked at again at every start until it is removed.
    const int fd = open(marker, O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    // Failing to create the marker, for instance because the folder does not exist or is
    // read-only, is no error; the sweep simply runs again at the next start.
    if (fd >= 0) close(fd);
}

// Looks for a sibling folder whose name begins with cg, differs from own_tag and holds at least
// one file with a shard name. It stops at the first hit in readdir order, so with several
// candidates the one reported is arbitrary.
extern "C" int psx_overlay_posix_find_other_cache_tag(const char* parent, const char* own_tag, char* out,
                                                      size_t out_size)
{
    DIR* d = opendir(parent);
    if (!d) return 0;
    int found = 0;
    while (const dirent* e = readdir(d)) {
        if (std::strncmp(e->d_name, "cg", 2) != 0 || std::strcmp(e->d_name, own_tag) == 0) continue;
        char path[kOvlPathBytes];
        const int w = std::snprintf(path, sizeof path, "%s/%s", parent, e->d_name);
        if (w <= 0 || static_cast<size_t>(w) >= sizeof path) continue;
        struct stat st;
        if (stat(path, &st) != 0 || !S_ISDIR(st.st_mode)) continue;
        if (psx_overlay_posix_scan_cache_dir(path, nullptr, nullptr) <= 0) continue;
        if (out && out_size) std::snprintf(out, out_size, "%s", e->d_name);
        found = 1;
        break;
    }
    closedir(d);
    return found;
}

// ---- manifests ----

extern "C" int man_structurally_valid(const OverlayManifestFunction* fn)
{
    if (!fn || !fn->valid || fn->nranges < 1 || fn->nranges > int(kOvlMaxRanges)) return 0;
    auto in_kseg0_ram = [](uint32_t a) { return a >= 0x80000000u && a <= 0x801FFFFFu && (a & 3u) == 0; };
    if (!in_kseg0_ram(fn->entry)) return 0;
    bool covers_entry = false;
    for (int i = 0; i < fn->nranges; ++i) {
        const uint32_t s = fn->starts[i], n = fn->lengths[i];
        if (!in_kseg0_ram(s) || n < 4 || (n & 3u) != 0 || n > kOvlRamEnd - (s - 0x80000000u)) return 0;
        // The whole four-byte instruction must fit. For a range at 0x80010000 of length 0x10,
        // entry 0x8001000C passes because 12 <= 12, while 0x80010010 fails. The length test above
        // keeps n - 4 from wrapping.
        if (s <= fn->entry && fn->entry - s <= n - 4) covers_entry = true;
    }
    if (!covers_entry) return 0;
    for (int i = 0; i < fn->nranges; ++i) {
        for (int j = i + 1; j < fn->nranges; ++j) {
            const uint64_t a0 = fn->starts[i], a1 = a0 + fn->lengths[i];
            const uint64_t b0 = fn->starts[j], b1 = b0 + fn->lengths[j];
            // Ranges are half-open, so neighbours may touch: 0x80010000 with length 0x10 does not
            // collide with a range starting at 0x80010010.
            if (a0 < b1 && b0 < a1) return 0;
        }
    }
    return 1;
}

namespace {

// A hex number of 1..max_digits digits at text[*pos], ended by a blank or
// the end of the line.
bool take_hex(const char* text, size_t end, size_t* pos, int max_digits, uint64_t* out)
{
    size_t p = *pos;
    uint64_t v = 0;
    int digits = 0;
    while (p < end && hex_value(static_cast<unsigned char>(text[p])) >= 0) {
        // One digit too many fails the number instead of silently dropping its high bits.
        if (++digits > max_digits) return false;
        v = (v << 4) | static_cast<uint64_t>(hex_value(static_cast<unsigned char>(text[p])));
        ++p;
    }
    // A number that runs into another character, such as 12x, is refused. The position and value
    // are handed back only on success.
    if (digits == 0 || (p < end && !is_blank(static_cast<unsigned char>(text[p])))) return false;
    *pos = p;
    *out = v;
    return true;
}

size_t skip_blanks(const char* text, size_t end, size_t p)
{
    while (p < end && is_blank(static_cast<unsigned char>(text[p]))) ++p;
    return p;
}

// "<hex8> <blanks> <hex8> [blanks]" after the record letter.
bool take_pair(const char* text, size_t end, size_t p, uint32_t* a, uint32_t* b)
{
    uint64_t x = 0, y = 0;
    p = skip_blanks(text, end, p);
    if (!take_hex(text, end, &p, 8, &x)) return false;
    const size_t q = skip_blanks(text, end, p);
    // take_hex stops only at a blank or the end of the line, so no progress here means that the
    // second number is absent.
    if (q == p) return false;
    p = q;
    if (!take_hex(text, end, &p, 8, &y)) return false;
    if (skip_blanks(text, end, p) != end) return false;
    *a = static_cast<uint32_t>(x);
    *b = static_cast<uint32_t>(y);
    return true;
}

struct ManifestReader {
    // Grown with realloc and owned by the reader until parse_manifest either frees it or hands it
    // to its caller.
    OverlayManifestFunction* fns = nullptr;
    int n = 0;
    int cap = 0;
    // Once set it stays set: reading goes on to the end of the file, but the manifest as a whole
    // is then refused.
    bool error = false;
    bool have_pair = false;
    uint64_t pair = 0;
    bool header_seen = false;
    // 0 for no provenance header, 1 for hosted, 2 for orphan, -1 for an unknown or repeated one.
    // None of these makes the manifest invalid; the caller receives the value.
    int header = 0;
};

// Takes one line: P carries the pair id, F opens a function with entry and CRC, and R adds a start
// and length to the function opened last. So "F 00010000 1234ABCD" followed by "R 80010000
// 00000040" describes a 64-byte function at 0x80010000. The line is not null-terminated, so reads
// have to stay within len.
void manifest_line(ManifestReader& m, const char* line, size_t len)
{
    size_t hl = len;
    if (hl > 0 && line[hl - 1] == '\r') --hl;
    // The prefix has 31 characters, so the length test ensures that the comparison does not read
    // beyond the line's own text.
    if (hl > 30 && std::strncmp(line, kHeaderPrefix, sizeof kHeaderPrefix - 1) == 0) {
        if (m.header_seen) {
            m.header = -1;
        } else {
            m.header_seen = true;
            auto is = [&](const char* h) { return hl == std::strlen(h) && std::memcmp(line, h, hl) == 0; };
            m.header = is(kHeaderHosted) ? 1 : is(kHeaderOrphan) ? 2 : -1;
        }
        return;
    }
    size_t p = skip_blanks(line, len, 0);
    if (p >= len) return;
    const char kind = line[p];
    if ((kind != 'F' && kind != 'P' && kind != 'R') ||
        (p + 1 < len && !is_blank(static_cast<unsigned char>(line[p + 1])))) {
        return; // comments, blank lines, lower-case letters
    }
    ++p;
    if (kind == 'P') {
        uint64_t v = 0;
        p = skip_blanks(line, len, p);
        // At most one pair id of up to 16 digits is allowed; a second P line or anything after the
        // number spoils the manifest.
        if (m.have_pair || !take_hex(line, len, &p, 16, &v) || skip_blanks(line, len, p) != len) {
            m.error = true;
            return;
        }
        m.have_pair = true;
        m.pair = v;
        return;
    }
    uint32_t a = 0, b = 0;
    // Such a line is dropped before its numbers are parsed, so even malformed ones raise no error
    // here.
    if (kind == 'R' && m.n == 0) return; // belongs to no function
    if (!take_pair(line, len, p, &a, &b)) {
        m.error = true;
        return;
    }
    if (kind == 'F') {
        if (m.n == m.cap) {
            // Capacity doubles at each growth. If realloc fails, the old block is still valid and
            // still in m.fns, so parse_manifest can free it.
            const int cap = m.cap ? m.cap * 2 : int(kOvlManifestInitialCap);
            void* grown = std::realloc(m.fns, sizeof(OverlayManifestFunction) * size_t(cap));
            if (!grown) {
                m.error = true;
                return;
            }
            m.fns = static_cast<OverlayManifestFunction*>(grown);
            m.cap = cap;
        }
        OverlayManifestFunction& f = m.fns[m.n++];
        std::memset(&f, 0, sizeof f);
        // Brings each spelling of the address to KSEG0: 0x00010000 and 0xA0010000 both become
        // 0x80010000. Range starts are stored as written.
        f.entry = (a & 0x1FFFFFFFu) | 0x80000000u;
        f.crc = b;
        f.valid = 1;
        return;
    }
    OverlayManifestFunction& f = m.fns[m.n - 1];
    // A zero length or one range too many is an error. The count check also protects the fixed
    // starts and lengths arrays.
    if (b == 0 || f.nranges >= int(kOvlMaxRanges)) {
        m.error = true;
        return;
    }
    f.starts[f.nranges] = a;
    f.lengths[f.nranges] = b;
    ++f.nranges;
}

// Final verdict on the whole manifest. Testing for zero functions first matters, because the next
// operand indexes the last one.
bool manifest_consistent(const ManifestReader& m)
{
    if (m.error || m.n == 0 || !man_structurally_valid(&m.fns[m.n - 1])) return false;
    for (int i = 0; i < m.n; ++i) {
        const OverlayManifestFunction& f = m.fns[i];
        if (f.nranges == 0) return false;
        const uint32_t entry = f.entry & 0x1FFFFFFFu;
        bool covers = false;
        for (int r = 0; r < f.nranges; ++r) {
            const uint32_t s = f.starts[r] & 0x1FFFFFFFu;
            // The first test guarantees that kOvlRamEnd - s cannot wrap in the second.
            if (s > 0x1FFFFFu || f.lengths[r] > kOvlRamEnd - s) return false;
            if (s <= entry && entry - s < f.lengths[r]) covers = true;
        }
        if (!covers) return false;
    }
    // Two functions with the same physical entry make the manifest ambiguous. Sorting brings equal
    // entries side by side, so one pass finds them without comparing every pair. If the scratch
    // array cannot be allocated, the manifest is refused.
    const size_t n = static_cast<unsigned>(m.n);
    auto* entries = static_cast<uint32_t*>(std::malloc(sizeof(uint32_t) * n));
    if (!entries) return false;
    for (size_t i = 0; i < n; ++i) entries[i] = m.fns[i].entry & 0x1FFFFFFFu;
    std::sort(entries, entries + n);
    const bool unique = std::adjacent_find(entries, entries + n) == entries + n;
    std::free(entries);
    return unique;
}

} // namespace

// Returns an array that the caller must release with std::free, as scan_cache_dir does, or null
// when the file cannot be opened or any part of it is refused. The outputs are zeroed first and
// filled only on success, so a failed call never leaves a partial count or pair id.
extern "C" OverlayManifestFunction* parse_manifest(const char* path, int* count_out, uint64_t* pair_id_out,
                                                   int* has_pair_out, int* header_out)
{
    if (count_out) *count_out = 0;
    if (pair_id_out) *pair_id_out = 0;
    if (has_pair_out) *has_pair_out = 0;
    if (header_out) *header_out = 0;
    FILE* f = ovl_open_regular_file(path);
    if (!f) return nullptr;
    ManifestReader m;
    char line[kLineMax];
    for (;;) {
        size_t len = 0;
        bool any = false, bad_byte = false;
        int c;
        // The stream is this call's own, so reading it needs no lock per byte.
        while ((c = getc_unlocked(f)) != EOF) {
            any = true;
            if (c == '\n') break;
            if (c == 0 || c >= 128) bad_byte = true;
            // Bytes past the buffer are counted but not stored. The overlong line is thus consumed
            // to its end, and the next read starts on a fresh line.
            if (len < kLineMax) line[len] = static_cast<char>(c);
            ++len;
        }
        // End of file straight after a newline lands here, so the final newline does not produce
        // an extra empty line.
        if (!any) break;
        if (len >= kLineMax || bad_byte) {
            m.error = true;
            continue;
        }
        const void* cr = std::memchr(line, '\r', len);
        const size_t before_cr = cr ? static_cast<size_t>(static_cast<const char*>(cr) - line) : len;
        // The limit applies to the text before the carriage return: 128 characters plus CR pass,
        // 129 do not.
        if (before_cr > kLineTextMax) {
            m.error = true;
            continue;
        }
        manifest_line(m, line, len);
        if (c == EOF) break;
    }
    std::fclose(f);
    if (!manifest_consistent(m)) {
        std::free(m.fns);
        return nullptr;
    }
    if (count_out) *count_out = m.n;
    if (pair_id_out) *pair_id_out = m.pair;
    if (has_pair_out) *has_pair_out = m.have_pair ? 1 : 0;
    if (header_out) *header_out = m.header;
    return m.fns;
}

// ---- the index ----

namespace {

// Each bitmap word covers 128 bytes of RAM. For 0x10084 the word is 0x10084 >> 7 = 513 and the bit
// is (0x10084 >> 2) & 31 = 1. Unaligned or non-RAM addresses are ignored.
void exact_entry_mark(uint32_t phys)
{
    if (phys < kOvlRamEnd && (phys & 3u) == 0) s_exact_entry_bitmap[phys >> 7] |= 1u << ((phys >> 2) & 31);
}

// The pages [first, last] a range's start and length cover in RAM; false
// for a range outside RAM.
bool range_pages(uint32_t start, uint32_t length, uint32_t* first, uint32_t* last)
{
    const uint32_t s = start & 0x1FFFFFFFu;
    if (s > 0x1FFFFFu) return false;
    // Start 0x80010FFC with length 8 ends at 0x11003 and so covers pages 0x10 and 0x11. A zero
    // length or a wrapped end is taken to reach the last RAM page, and an end beyond RAM is
    // clamped to it.
    const uint32_t end = s + length - 1;
    *first = s >> 12;
    *last = (length == 0 || end < s) ? kOvlRamPages - 1 : std::min(end, 0x1FFFFFu) >> 12;
    return true;
}

// A function's links are appended in order and before the next function's,
// so a page already linked to it has it as its last item: looking only
// there keeps the scan linear in the links instead of walking the page's
// whole list for every link.
bool lazy_page_linked(uint32_t page, int lazy)
{
    const int tail = s_lazy_page_tail[page];
    return tail >= 0 && s_lazy_range_links[tail].item == lazy;
}

// Steps 4a-4e for one function; false when a table filled up.
bool index_function(int bundle, const OverlayManifestFunction& fn)
{
    // Set before the capacity check, so an entry keeps its bit even when the lazy table has no
    // room for the function.
    exact_entry_mark(fn.entry & 0x1FFFFFFFu);
    if (s_lazy_man_n >= int(kOvlLazyCap)) {
        s_lazy_man_overflow = 1;
        return false;
    }
    const int li = s_lazy_man_n++;
    LazyManifestEntry& e = s_lazy_man[li];
    e.bundle = bundle;
    e.fn = fn;
    e.sum = 0;
    e.state = kOvlLazyUnchecked;
    e.next_in_bundle = s_lazy_bundle_head[bundle];
    s_lazy_bundle_head[bundle] = li;
    ++s_cache_idx[bundle].nindexed;
    const uint32_t b = ovl_lazy_bucket(fn.entry);
    e.next_in_bucket = s_lazy_entry_head[b];
    // Entries are pushed at the head, so the first one put into an empty bucket remains its tail.
    if (s_lazy_entry_head[b] < 0) s_lazy_entry_tail[b] = li;
    s_lazy_entry_head[b] = li;

    // Every range is put in the watch bitmap before any link is made, because the link loop may
    // leave early when its table is full and stores into the remaining pages would then go
    // unwatched.
    for (int r = 0; r < fn.nranges; ++r) {
        uint32_t first, last;
        if (fn.lengths[r] != 0 && range_pages(fn.starts[r], fn.lengths[r], &first, &last)) {
            for (uint32_t p = first; p <= last; ++p) overlay_watch_bitmap[p >> 5] |= 1u << (p & 31);
        }
    }
    for (int r = 0; r < fn.nranges; ++r) {
        uint32_t first, last;
        if (!range_pages(fn.starts[r], fn.lengths[r], &first, &last)) continue;
        for (uint32_t p = first; p <= last; ++p) {
            // Two ranges of one function can share a page; the second must not add another link
            // for the same function.
            if (lazy_page_linked(p, li)) continue;
            if (s_lazy_range_link_n >= int(kOvlLazyLinkCap)) {
                s_lazy_man_overflow = 1;
                return false;
            }
            const int l = s_lazy_range_link_n++;
            s_lazy_range_links[l] = OverlayLink{li, -1};
            // Appending keeps each page's links in indexing order, which lazy_page_linked depends
            // on when it looks only at the tail. Pushing at the head here would let duplicates
            // through.
            if (s_lazy_page_tail[p] >= 0) {
                s_lazy_range_links[s_lazy_page_tail[p]].next = l;
            } else {
                s_lazy_page_head[p] = l;
            }
            s_lazy_page_tail[p] = l;
        }
    }
    return true;
}

void print_inventory(void)
{
    std::fprintf(stderr, "overlay cache scan: %d shared library file(s) indexed [arch=%s]\n", s_cache_idx_count,
                 kOverlayPlatformTag);
    for (int i = 0; i < s_cache_idx_count; ++i) {
        const OverlayCacheEntry& e = s_cache_idx[i];
        const char* slash = std::strrchr(e.path, '/');
        std::fprintf(stderr, "  [%d] %s (region=0x%08X, functions=%d%s)\n", i, slash ? slash + 1 : e.path, e.region,
                     e.nindexed, e.resident ? ", BIOS-resident" : "");
    }
    std::fflush(stderr);
}

} // namespace

// Empties the index by its counters and list heads; the old records stay in the arrays until they
// are reused. The heads have to become -1, since 0 would point at the first record. The stored
// PATH answer is dropped too, so the next query searches again.
void ovl_cache_reset(void)
{
    s_cache_idx_count = 0;
    s_lazy_man_n = 0;
    s_lazy_man_overflow = 0;
    s_lazy_range_link_n = 0;
    std::memset(s_exact_entry_bitmap, 0, sizeof s_exact_entry_bitmap);
    std::fill(std::begin(s_lazy_entry_head), std::end(s_lazy_entry_head), -1);
    std::fill(std::begin(s_lazy_entry_tail), std::end(s_lazy_entry_tail), -1);
    std::fill(std::begin(s_lazy_bundle_head), std::end(s_lazy_bundle_head), -1);
    std::fill(std::begin(s_lazy_page_head), std::end(s_lazy_page_head), -1);
    std::fill(std::begin(s_lazy_page_tail), std::end(s_lazy_page_tail), -1);
    s_last_msg[0] = 0;
    s_backend_msg[0] = 0;
    s_toolchain_available = -1;
}

// Works in a fixed order: collect the files of both trees, drop the shards that fail the
// preflight, clear the lazy tables, then read the manifests. Bundle numbers are handed out only in
// the last step, when the index no longer shifts.
void scan_cache_dir(void)
{
    for (const BackendTree& t : kBackendTrees) {
        char dir[kOvlPathBytes];
        if (!ovl_backend_dir(dir, sizeof dir, t.name, false)) continue;
        // A local copy, because the callback context is a non-const pointer and the table entry is
        // constant.
        uint8_t kind = t.kind;
        psx_overlay_posix_scan_cache_dir(dir, add_posix_cache_file, &kind);
        abi_preflight_sweep(dir);
    }
    for (int i = 0; i < s_cache_idx_count; ++i) s_cache_idx[i].resident = cache_path_is_bios_resident(s_cache_idx[i].path);

    std::memset(s_exact_entry_bitmap, 0, sizeof s_exact_entry_bitmap);
    s_lazy_man_n = 0;
    s_lazy_man_overflow = 0;
    s_lazy_range_link_n = 0;
    std::fill(std::begin(s_lazy_entry_head), std::end(s_lazy_entry_head), -1);
    std::fill(std::begin(s_lazy_entry_tail), std::end(s_lazy_entry_tail), -1);
    std::fill(std::begin(s_lazy_bundle_head), std::end(s_lazy_bundle_head), -1);
    std::fill(std::begin(s_lazy_page_head), std::end(s_lazy_page_head), -1);
    std::fill(std::begin(s_lazy_page_tail), std::end(s_lazy_page_tail), -1);

    // Once a table fills up, both loops end. Later shards stay in the file index, but their
    // functions get no lazy entries.
    bool full = false;
    for (int i = 0; i < s_cache_idx_count && !full; ++i) {
        OverlayCacheEntry& e = s_cache_idx[i];
        e.nfuncs = e.nindexed = 0;
        e.manifest_ok = 0;
        char ranges[kOvlPathBytes + 8];
        // A shard without a usable manifest is still indexed, with manifest_ok and nfuncs at 0,
        // and contributes no functions.
        if (!ovl_side_file(e.path, ".ranges", ranges, sizeof ranges)) continue;
        int n = 0;
        OverlayManifestFunction* fns = parse_manifest(ranges, &n, nullptr, nullptr, nullptr);
        if (!fns) continue;
        e.manifest_ok = 1;
        e.nfuncs = n;
        for (int k = 0; k < n && !full; ++k) {
            if (fns[k].valid && fns[k].nranges > 0) full = !index_function(i, fns[k]);
        }
        std::free(fns);
    }
    // Clearing the bitmap above also wiped the bits of candidates that are already registered, so
    // they are set again here.
    for (int c = 0; c < s_cand_n; ++c) exact_entry_mark(s_cand[c].entry);

    if (s_cache_idx_count == 0) {
        char own_tag[64];
        // The backend may be null because only the tag is asked for.
        ovl_backend_dir(own_tag, sizeof own_tag, nullptr, true);
        for (const BackendTree& t : kBackendTrees) {
            char parent[kOvlPathBytes], found[256];
            const int w = std::snprintf(parent, sizeof parent, "%s/%s/%s/%s", s_cache_dir, s_game_id, t.name,
                                        kOverlayPlatformTag);
            if (w <= 0 || static_cast<size_t>(w) >= sizeof parent) continue;
            // Runs only when nothing was indexed, to tell an empty cache from one filled under
            // another tag. If both trees have such a folder, the tcc message replaces the gcc one.
            if (psx_overlay_posix_find_other_cache_tag(parent, own_tag, found, sizeof found)) {
                loader_log("*** OVERLAY CACHE HASH MISMATCH: this build reads %s/%s but shards exist under %s/%s. "
                           "The autocompile is writing to a DIFFERENT codegen/config hash than this runtime reads "
                           "-> ALL overlays run INTERPRETED (slow). Fix overlay_autocompile_cmd's "
                           "--recompiler/--runtime-include to match THIS build's framework.",
                           t.name, own_tag, t.name, found);
            }
        }
    }
    if (psx_env_switch_value(psx_env_text("PSX_OVERLAY_CACHE_INVENTORY"), 0, 1)) print_inventory();
}

// ---- compile backend ----

namespace {

// The values index kWantNames, so both lists must keep the same order.
enum class Want { Gcc, Tcc, AutoNoGcc, Auto };
constexpr const char* kWantNames[] = {"gcc", "tcc", "auto-no-gcc", "auto"};

// Null and unknown names both mean Auto.
Want want_of(const char* name)
{
    if (!name) return Want::Auto;
    if (std::strcmp(name, "gcc") == 0) return Want::Gcc;
    if (std::strcmp(name, "tcc") == 0) return Want::Tcc;
    if (std::strcmp(name, "auto-no-gcc") == 0) return Want::AutoNoGcc;
    return Want::Auto;
}

} // namespace

// Returns 1 for gcc when it is named outright, even if toolchain_available is 0, or for auto when
// a toolchain exists. Everything else gives 3, so "auto" without a toolchain and "auto-no-gcc"
// both end at tcc.
extern "C" int overlay_backend_resolve(const char* configured, int toolchain_available)
{
    Want want = want_of(configured);
    if (const char* env = psx_env_text("PSX_OVERLAY_BACKEND")) {
        // The environment overrides the configured name only with a known word. Passing an unknown
        // one to want_of would turn it into Auto and discard the configured choice.
        if (std::strcmp(env, "gcc") == 0 || std::strcmp(env, "tcc") == 0 || std::strcmp(env, "auto-no-gcc") == 0 ||
            std::strcmp(env, "auto") == 0) {
            want = want_of(env);
        }
    }
    int effective = 3;
    if (want == Want::Gcc || (want == Want::Auto && toolchain_available)) effective = 1;
    std::snprintf(s_backend_msg, sizeof s_backend_msg, "backend resolved: want=%s effective=%s (gcc_toolchain=%d)",
                  kWantNames[static_cast<int>(want)], effective == 1 ? "gcc" : "tcc", toolchain_available);
    return effective;
}

extern "C" int autocompile_toolchain_available(void)
{
    if (s_toolchain_available >= 0) return s_toolchain_available;
    // Stored before the search, so every early exit leaves a decided answer behind and later calls
    // return at once.
    s_toolchain_available = 0;
    const char* path = std::getenv("PATH");
    if (!path || !*path) return 0;
    for (const char* p = path; *p;) {
        const char* colon = std::strchr(p, ':');
        const size_t n = colon ? size_t(colon - p) : std::strlen(p);
        // Skips empty PATH elements and those too long for the buffer: 479 characters plus a
        // slash, "clang" and the terminator make 486 bytes, which fits in 512.
        if (n >= 1 && n <= 479) {
            for (const char* tool : {"gcc", "cc", "clang"}) {
                char candidate[512];
                std::snprintf(candidate, sizeof candidate, "%.*s/%s", int(n), p, tool);
                if (FILE* f = std::fopen(candidate, "r")) {
                    std::fclose(f);
                    s_toolchain_available = 1;
                    return 1;
                }
            }
        }
        if (!colon) break;
        p = colon + 1;
    }
    return 0;
}
