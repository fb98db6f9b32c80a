// The machine state image: its header, the writer into a file or a growable
// memory buffer (file images compress every section of 256 bytes or more with
// zlib level 1; memory images never compress), the header check with its
// comma-joined reasons, and the loader. The loader checks the whole image
// first (every section header, the compressed stream of every section it
// knows, within one budget of inflated bytes, every record through its
// section's check, each known section once, the presence of sections 1 to
// 15) and applies nothing unless all of it passes, so a refused image, from
// disk or from a peer, leaves the machine as it was; it names the reason on
// standard error. Sections are applied in the writer's order. What each
// section holds is in state_sections.cpp; putting the execution core back in
// step after a load is the caller's.
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include "config/atomic_file.h"
#include "config/regular_file.h"
#include "runtime/core/bus.h"
#include "runtime/core/timing/clock.h"
#include "state/state.h"
#include "state/state_sections.h"

namespace {

constexpr uint64_t kMemoryFirstCapacity = 0x40000;
constexpr uint64_t kReasonTemp = 96;
constexpr uint64_t kLoadReasonBytes = 256;
constexpr uint32_t kRequiredSections = 0xFFFEu; // ids 1 to 15
// Compressed payloads kept inflated between checking and applying; a proper
// image has one per section, so only odd images inflate any twice.
constexpr int kStagedMax = 16;

void put_u32(uint8_t* p, uint32_t v)
{
    for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}

void put_u64(uint8_t* p, uint64_t v)
{
    for (int i = 0; i < 8; ++i) p[i] = uint8_t(v >> (8 * i));
}

uint32_t get_u32(const uint8_t* p)
{
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

uint64_t get_u64(const uint8_t* p)
{
    return uint64_t(get_u32(p)) | uint64_t(get_u32(p + 4)) << 32;
}

// Makes room for n more bytes at w->len: capacity doubles from 256 KiB until
// it holds them; an overflowing capacity or a failed realloc fails.
int memory_reserve(BootStateWriter* w, uint64_t n)
{
    if (n > uint64_t(INT64_MAX) - w->len) return 0;
    const uint64_t need = w->len + n;
    if (need <= w->cap && w->buf) return 1;
    uint64_t cap = w->cap ? w->cap * 2 : kMemoryFirstCapacity;
    while (cap < need) {
        if (cap > uint64_t(INT64_MAX) / 2) return 0;
        cap *= 2;
    }
    if (cap > uint64_t(INT64_MAX)) return 0;
    auto* grown = static_cast<uint8_t*>(std::realloc(w->buf, cap));
    if (!grown) return 0;
    w->buf = grown;
    w->cap = cap;
    return 1;
}

int writer_put(BootStateWriter* w, const void* data, uint64_t n)
{
    if (n == 0) return 1;
    if (w->file) return std::fwrite(data, 1, n, w->file) == n;
    if (!memory_reserve(w, n)) return 0;
    std::memcpy(w->buf + w->len, data, n);
    w->len += n;
    return 1;
}

int write_header(BootStateWriter* w, uint32_t bios_checksum, uint32_t entry_pc)
{
    const uint32_t words[9] = {kBootStateMagic,         kBootStateVersion,        bios_checksum,
                               entry_pc,                kBootStateCodegenHash,    kBootStateAbiTag,
                               kBootStateCodegenVersion, kBootStateSectionCount,  0};
    uint8_t bytes[kBootStateHeaderBytes];
    for (int i = 0; i < 9; ++i) put_u32(bytes + 4 * i, words[i]);
    return writer_put(w, bytes, sizeof bytes);
}

// One section. A memory image stored as is is filled straight into the
// image; otherwise the record goes through a temporary buffer.
int emit_section(BootStateWriter* w, const StateSectionRule& rule, const StateWriteContext* ctx)
{
    const uint64_t n = rule.size(ctx);
    const bool compressing = !w->raw && rule.may_compress && n >= kBootStateCompressMin && n <= 0xFFFFFFFFu;
    if (!w->file && !compressing) {
        if (!memory_reserve(w, kBootStateSectionHeaderBytes + n)) return 0;
        if (ctx->delta) ctx->delta->at = w->len + kBootStateSectionHeaderBytes;
        uint8_t* head = w->buf + w->len;
        put_u32(head, rule.id);
        put_u32(head + 4, 0);
        put_u64(head + 8, n);
        if (!rule.fill(head + kBootStateSectionHeaderBytes, n, ctx)) return 0;
        w->len += kBootStateSectionHeaderBytes + n;
        return 1;
    }
    if (ctx->delta) ctx->delta->at = 0; // filled aside: nothing of the old image is under it
    auto* tmp = static_cast<uint8_t*>(std::malloc(n ? n : 1));
    if (!tmp) return 0;
    int ok = rule.fill(tmp, n, ctx);
    if (ok) ok = rule.may_compress ? write_section(w, rule.id, tmp, n) : write_section_raw(w, rule.id, 0, tmp, n);
    std::free(tmp);
    return ok;
}

void append_reason(char* why, uint64_t why_len, const char* reason)
{
    const uint64_t used = std::strlen(why);
    if (used == 0) {
        std::snprintf(why, why_len, "%s", reason);
        return;
    }
    if (used + 1 >= why_len) return;
    why[used] = ',';
    why[used + 1] = '\0';
    if (used + 2 >= why_len) return;
    std::snprintf(why + used + 1, why_len - used - 1, "%s", reason);
}

template <typename... Args>
void add_reason(char* why, uint64_t why_len, const char* format, Args... args)
{
    char temp[kReasonTemp];
    std::snprintf(temp, sizeof temp, format, args...);
    append_reason(why, why_len, temp);
}

// A section as the walk finds it: the payload in place, or inflated.
struct SectionView {
    uint32_t id;
    uint32_t flags;
    const uint8_t* stored; // payload as stored
    uint64_t stored_len;
    uint64_t offset;       // of the section header in the image
};

struct Staged {
    uint64_t offset; // section it belongs to
    uint8_t* data;
    uint64_t len;
};

// Section ids with a rule are below this.
constexpr uint32_t kKnownIdLimit = 32;

// The pieces of one load: the image, where each known section lies and the
// staged inflations.
struct ImageWalk {
    const uint8_t* image;
    uint64_t len;
    uint32_t count;
    uint64_t at[kKnownIdLimit]; // offset of each known section's header; 0: absent
    Staged staged[kStagedMax];
    int staged_n;
    uint64_t inflated; // bytes the check inflated, held to kBootStateMaxBytes
    ~ImageWalk()
    {
        for (int i = 0; i < staged_n; ++i) std::free(staged[i].data);
    }
};

// Reads the section header at off; 0 when it is not sound.
int read_section(const ImageWalk& walk, uint64_t off, SectionView* out)
{
    if (walk.len - off < kBootStateSectionHeaderBytes) return 0;
    const uint8_t* h = walk.image + off;
    out->id = get_u32(h);
    out->flags = get_u32(h + 4);
    out->stored_len = get_u64(h + 8);
    out->offset = off;
    const uint64_t room = walk.len - off - kBootStateSectionHeaderBytes;
    if (out->stored_len > kBootStateMaxBytes || out->stored_len > room) return 0;
    if (out->flags > 1) return 0;
    out->stored = h + kBootStateSectionHeaderBytes;
    return 1;
}

// Inflates a compressed payload into a new buffer of exactly its prefix size,
// which must be within budget.
uint8_t* inflate_payload(const SectionView& s, uint64_t budget, uint64_t* out_len)
{
    if (s.stored_len < 4) return nullptr;
    const uint32_t want = get_u32(s.stored);
    if (want < 1 || want > kBootStateMaxBytes || want > budget) return nullptr;
    auto* out = static_cast<uint8_t*>(std::malloc(want));
    if (!out) return nullptr;
    uLongf got = want;
    const int rc = uncompress(out, &got, s.stored + 4, uLong(s.stored_len - 4));
    if (rc != Z_OK || got != want) {
        std::free(out);
        return nullptr;
    }
    *out_len = want;
    return out;
}

// The walk that decides: every section sound, every known payload accepted
// by its check, each known id at most once (two records of one device leave
// no telling which is the machine's), ids 1 to 15 present. Sections of
// other ids are skipped unread, compressed or not. All the payloads of one
// image together inflate to no more than the largest image there can be, so
// an image of many repeated sections cannot make a load inflate without
// end. The resume pc of the CPU section goes to pc_out; why gets the reason
// of a refusal.
int check_image(ImageWalk& walk, uint32_t* pc_out, char* why, uint64_t why_len)
{
    uint32_t present = 0;
    uint64_t off = kBootStateHeaderBytes;
    for (uint32_t i = 0; i < walk.count; ++i) {
        SectionView s;
        if (!read_section(walk, off, &s)) {
            std::snprintf(why, why_len, "section #%u header unsound or cut short", i + 1);
            return 0;
        }
        off += kBootStateSectionHeaderBytes + s.stored_len;
        const StateSectionRule* rule = state_section_rule(s.id);
        if (!rule) continue;
        if (s.id >= kKnownIdLimit || (present >> s.id & 1u)) {
            std::snprintf(why, why_len, "section %u twice", s.id);
            return 0;
        }
        const uint8_t* payload = s.stored;
        uint64_t n = s.stored_len;
        uint8_t* inflated = nullptr;
        if (s.flags == 1) {
            inflated = inflate_payload(s, kBootStateMaxBytes - walk.inflated, &n);
            if (!inflated) {
                std::snprintf(why, why_len, "section %u does not inflate", s.id);
                return 0;
            }
            walk.inflated += n;
            payload = inflated;
        }
        const int ok = rule->check(payload, n);
        if (ok && s.id == kSectionCpu && pc_out) *pc_out = get_u32(payload + 4 * 32);
        if (inflated) {
            if (ok && walk.staged_n < kStagedMax) {
                walk.staged[walk.staged_n++] = Staged{s.offset, inflated, n};
            } else {
                std::free(inflated);
            }
        }
        if (!ok) {
            std::snprintf(why, why_len, "section %u record refused (%llu bytes)", s.id, (unsigned long long)n);
            return 0;
        }
        present |= 1u << s.id;
        walk.at[s.id] = s.offset;
    }
    if ((present & kRequiredSections) != kRequiredSections) {
        const uint32_t missing = kRequiredSections & ~present;
        std::snprintf(why, why_len, "section %d missing", __builtin_ctz(missing));
        return 0;
    }
    return 1;
}

// Applies a checked image in the writer's order, whatever order the image
// holds its sections in: the devices count their pending times from the
// clock, which must be in place first. Only an allocation failure inside a
// device can still fail here.
int apply_image(ImageWalk& walk, CPUState* cpu)
{
    for (size_t r = 0; r < kStateSectionRuleCount; ++r) {
        const StateSectionRule& rule = kStateSections[r];
        if (rule.id >= kKnownIdLimit || walk.at[rule.id] == 0) continue;
        SectionView s;
        read_section(walk, walk.at[rule.id], &s);
        const uint8_t* payload = s.stored;
        uint64_t n = s.stored_len;
        uint8_t* again = nullptr;
        if (s.flags == 1) {
            int k = 0;
            while (k < walk.staged_n && walk.staged[k].offset != s.offset) ++k;
            if (k < walk.staged_n) {
                payload = walk.staged[k].data;
                n = walk.staged[k].len;
            } else {
                again = inflate_payload(s, kBootStateMaxBytes, &n);
                if (!again) return 0;
                payload = again;
            }
        }
        const int ok = rule.apply(payload, n, cpu);
        std::free(again);
        if (!ok) return 0;
    }
    return 1;
}

// The header check, then the whole-image check; 1 when the image may be applied.
int open_image(ImageWalk& walk, const void* buf, uint64_t len, uint32_t bios_checksum, uint32_t entry_pc,
               bool log_rejection, uint32_t* pc_out)
{
    char why[kLoadReasonBytes];
    if (!boot_state_check_buffer(buf, len, bios_checksum, entry_pc, why, sizeof why)) {
        if (log_rejection) std::fprintf(stderr, "boot_state: reject \xe2\x80\x94 %s\n", why[0] ? why : "unknown");
        return 0;
    }
    walk.image = static_cast<const uint8_t*>(buf);
    walk.len = len;
    walk.count = get_u32(walk.image + 28);
    why[0] = '\0';
    if (check_image(walk, pc_out, why, sizeof why)) return 1;
    if (log_rejection) std::fprintf(stderr, "boot_state: reject \xe2\x80\x94 %s\n", why[0] ? why : "unknown");
    return 0;
}

int save_image(BootStateWriter* w, const CPUState* cpu, uint32_t bios_checksum, uint32_t entry_pc,
               StateImageDelta* delta)
{
    if (!w || !cpu) return 0;
    psx_devices_sync_for_image();
    if (!write_header(w, bios_checksum, entry_pc)) return 0;
    const StateWriteContext ctx{cpu, w->raw, delta};
    for (size_t i = 0; i < kStateSectionRuleCount; ++i) {
        if (!emit_section(w, kStateSections[i], &ctx)) return 0;
    }
    return 1;
}

double default_mono_ms(void) { return boot_state_mono_ms(); }

bool read_exactly(int fd, uint8_t* p, uint64_t n)
{
    while (n > 0) {
        const ssize_t got = ::read(fd, p, n);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        p += got;
        n -= uint64_t(got);
    }
    return true;
}

} // namespace

StateFileRead state_read_file(const char* path, uint64_t min_bytes, uint64_t max_bytes, void** out,
                              uint64_t* out_len, int64_t* size_found)
{
    *out = nullptr;
    *out_len = 0;
    const int fd = path ? CorvalithV4::open_regular_file(path) : -1;
    if (fd < 0) return StateFileRead::missing;
    struct stat st;
    if (::fstat(fd, &st) != 0) {
        ::close(fd);
        return StateFileRead::failed;
    }
    *size_found = int64_t(st.st_size);
    const uint64_t size = uint64_t(st.st_size);
    if (st.st_size < 0 || size < min_bytes || size > max_bytes) {
        ::close(fd);
        return StateFileRead::bad_size;
    }
    auto* buf = static_cast<uint8_t*>(std::malloc(size ? size : 1));
    const bool ok = buf && read_exactly(fd, buf, size);
    ::close(fd);
    if (!ok) {
        std::free(buf);
        return StateFileRead::failed;
    }
    *out = buf;
    *out_len = size;
    return StateFileRead::ok;
}

int state_replace_file_atomic(const char* path, const void* data, uint64_t len, char* err, uint64_t err_len)
{
    if (err && err_len) err[0] = '\0';
    if (!path || !path[0] || (!data && len)) return 0;
    std::string why;
    if (CorvalithV4::write_file_atomic(path, std::string_view(static_cast<const char*>(data), len), &why)) return 1;
    if (err && err_len) std::snprintf(err, err_len, "%s", why.c_str());
    return 0;
}

StateServices g_state_services = {default_mono_ms, state_replace_file_atomic};

extern "C" {

double boot_state_mono_ms(void)
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return double(ts.tv_sec) * 1000.0 + double(ts.tv_nsec) / 1000000.0;
}

int write_section_raw(BootStateWriter* w, uint32_t id, uint32_t flags, const void* data, uint64_t len)
{
    if (!w || (!data && len)) return 0;
    uint8_t head[kBootStateSectionHeaderBytes];
    put_u32(head, id);
    put_u32(head + 4, flags);
    put_u64(head + 8, len);
    return writer_put(w, head, sizeof head) && writer_put(w, data, len);
}

int write_section(BootStateWriter* w, uint32_t id, const void* data, uint64_t len)
{
    if (!w || (!data && len)) return 0;
    if (!w->raw && len >= kBootStateCompressMin && len <= 0xFFFFFFFFu) {
        const uLong bound = compressBound(uLong(len));
        if (auto* packed = static_cast<uint8_t*>(std::malloc(bound + 4))) {
            uLongf packed_len = bound;
            if (compress2(packed + 4, &packed_len, static_cast<const Bytef*>(data), uLong(len), 1) == Z_OK) {
                put_u32(packed, uint32_t(len));
                const int ok = write_section_raw(w, id, 1, packed, packed_len + 4);
                std::free(packed);
                return ok;
            }
            std::free(packed);
        }
    }
    return write_section_raw(w, id, 0, data, len);
}

int boot_state_save_to(BootStateWriter* w, const CPUState* cpu, uint32_t bios_checksum, uint32_t entry_pc)
{
    return save_image(w, cpu, bios_checksum, entry_pc, nullptr);
}

int boot_state_save(const CPUState* cpu, uint32_t bios_checksum, uint32_t entry_pc, const char* path)
{
    if (!cpu || !path || !path[0]) return 0;
    BootStateWriter w{nullptr, nullptr, 0, 0, 0};
    int ok = boot_state_save_to(&w, cpu, bios_checksum, entry_pc);
    if (ok) ok = g_state_services.replace_file(path, w.buf, w.len, nullptr, 0);
    std::free(w.buf);
    return ok;
}

int boot_state_save_buffer_raw(const CPUState* cpu, uint32_t bios_checksum, uint32_t entry_pc, void** out,
                               uint64_t* out_len)
{
    return boot_state_save_buffer_raw_into(cpu, bios_checksum, entry_pc, nullptr, 0, out, out_len);
}

int boot_state_save_buffer_raw_into(const CPUState* cpu, uint32_t bios_checksum, uint32_t entry_pc, void* reuse,
                                    uint64_t reuse_cap, void** out, uint64_t* out_len)
{
    return state_save_memory_image(cpu, bios_checksum, entry_pc, reuse, reuse_cap, nullptr, out, out_len);
}

} // extern "C"

int state_save_memory_image(const CPUState* cpu, uint32_t bios_checksum, uint32_t entry_pc, void* reuse,
                            uint64_t reuse_cap, StateImageDelta* delta, void** out, uint64_t* out_len)
{
    if (!out || !out_len) {
        std::free(reuse);
        return 0;
    }
    *out = nullptr;
    *out_len = 0;
    if (delta) {
        delta->made = StateImageKnown{};
        delta->made.version = state_baseline_next_version();
    }
    BootStateWriter w{nullptr, static_cast<uint8_t*>(reuse), 0, reuse_cap, 1};
    if (!w.buf || w.cap == 0) {
        std::free(w.buf);
        w.buf = static_cast<uint8_t*>(std::malloc(kBootStateMemoryInitial));
        if (!w.buf) return 0;
        w.cap = kBootStateMemoryInitial;
    }
    if (!save_image(&w, cpu, bios_checksum, entry_pc, delta)) {
        std::free(w.buf);
        return 0;
    }
    *out = w.buf;
    *out_len = w.len;
    if (delta) {
        delta->made.buf = w.buf;
        delta->made.len = w.len;
    }
    return 1;
}

extern "C" {

int boot_state_check_buffer(const void* buf, uint64_t len, uint32_t bios_checksum, uint32_t entry_pc, char* why,
                            uint64_t why_len)
{
    char scratch[1];
    if (!why || why_len == 0) {
        why = scratch;
        why_len = sizeof scratch;
    }
    why[0] = '\0';
    if (!buf || len < kBootStateHeaderBytes) {
        append_reason(why, why_len, "missing_or_truncated");
        return 0;
    }
    if (len > kBootStateMaxBytes) {
        append_reason(why, why_len, "too_large");
        return 0;
    }
    const auto* h = static_cast<const uint8_t*>(buf);
    const uint32_t magic = get_u32(h), version = get_u32(h + 4), bios = get_u32(h + 8), entry = get_u32(h + 12);
    const uint32_t hash = get_u32(h + 16), abi = get_u32(h + 20), codegen = get_u32(h + 24);
    bool refused = false;
    if (magic != kBootStateMagic) {
        add_reason(why, why_len, "magic=%08X(want %08X)", magic, kBootStateMagic);
        refused = true;
    }
    if (version != kBootStateVersion) {
        add_reason(why, why_len, "version=%u(want %u..%u)", version, kBootStateVersion, kBootStateVersion);
        refused = true;
    }
    if (bios != bios_checksum) {
        add_reason(why, why_len, "bios=%08X(want %08X)", bios, bios_checksum);
        refused = true;
    }
    if (entry != entry_pc) {
        add_reason(why, why_len, "entry=%08X(want %08X)", entry, entry_pc);
        refused = true;
    }
    if (hash != kBootStateCodegenHash) {
        add_reason(why, why_len, "codegen_hash=%08X(want %08X)", hash, kBootStateCodegenHash);
        refused = true;
    }
    if (abi != kBootStateAbiTag) {
        add_reason(why, why_len, "abi_tag=%d(want %d)", int(abi), int(kBootStateAbiTag));
        refused = true;
    }
    if (codegen != kBootStateCodegenVersion) {
        add_reason(why, why_len, "codegen_ver=%u(want %u)", codegen, kBootStateCodegenVersion);
        refused = true;
    }
    return refused ? 0 : 1;
}

int boot_state_validate_buffer(const void* buf, uint64_t len, uint32_t bios_checksum, uint32_t entry_pc,
                               uint32_t* pc_out)
{
    ImageWalk walk{};
    return open_image(walk, buf, len, bios_checksum, entry_pc, false, pc_out);
}

int boot_state_load_buffer_at(const void* buf, uint64_t len, uint32_t bios_checksum, uint32_t entry_pc, CPUState* cpu,
                              int (*accept_pc)(uint32_t pc), uint32_t* pc_out)
{
    if (!cpu) return kBootStateRefused;
    ImageWalk walk{};
    uint32_t pc = 0;
    if (!open_image(walk, buf, len, bios_checksum, entry_pc, true, &pc)) return kBootStateRefused;
    if (pc_out) *pc_out = pc;
    if (accept_pc && !accept_pc(pc)) return kBootStatePcRefused;
    if (!apply_image(walk, cpu)) return kBootStateRefused;
    overlay_watch_invalidate_after_ram_restore();
    return kBootStateLoaded;
}

int boot_state_load_buffer(const void* buf, uint64_t len, uint32_t bios_checksum, uint32_t entry_pc, CPUState* cpu)
{
    return boot_state_load_buffer_at(buf, len, bios_checksum, entry_pc, cpu, nullptr, nullptr) == kBootStateLoaded;
}

int boot_state_read_file(const char* path, void** out, uint64_t* out_len)
{
    if (!out || !out_len) return 0;
    int64_t size = -1;
    switch (state_read_file(path, kBootStateHeaderBytes, kBootStateMaxBytes, out, out_len, &size)) {
    case StateFileRead::ok: return 1;
    case StateFileRead::missing:
        std::fprintf(stderr, "boot_state: reject \xe2\x80\x94 missing %s\n", path ? path : "(null)");
        return 0;
    case StateFileRead::bad_size:
        std::fprintf(stderr, "boot_state: reject \xe2\x80\x94 bad size %ld for %s\n", long(size), path);
        return 0;
    case StateFileRead::failed: return 0;
    }
    return 0;
}

int boot_state_load(const char* path, uint32_t bios_checksum, uint32_t entry_pc, CPUState* cpu)
{
    void* buf = nullptr;
    uint64_t len = 0;
    if (!boot_state_read_file(path, &buf, &len)) return 0;
    const int ok = boot_state_load_buffer(buf, len, bios_checksum, entry_pc, cpu);
    std::free(buf);
    return ok;
}

} // extern "C"
