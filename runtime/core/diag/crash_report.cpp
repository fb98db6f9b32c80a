// Run report, freeze dump, fatal halt and the crash and exit handlers.
//
// Everything on the way from a handler to the file is async-signal-safe: the
// text is formatted by our own formatter into static buffers (no stdio, no
// allocation, no locale), the time comes from clock_gettime and is broken
// down by hand (gmtime takes the time-zone lock), and files are written with
// open/write/close. A soft exit leaves through _exit after writing the exit's
// report itself, because exit() would flush stdio under its locks. A fatal
// halt does go through exit(), whose handlers keep data (a card's last
// write), but with a watchdog that cuts the exit short after a grace. The run
// report and the freeze dump each have a busy flag so that a signal arriving
// while one is being written cannot interleave a second writer into the same
// buffer. A debug server that keeps a halted process alive is not part of
// this system.
#include "runtime/core/diag/crash_report.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <pthread.h>
#include <time.h>
#include <unistd.h>

#include "runtime/core/bus.h"
#include "runtime/core/timing/clock.h"
#include "runtime/core/cpu_boundary.h"
#include "runtime/core/exceptions.h"
#include "runtime/core/game_host.h"
#include "runtime/core/timing/irq.h"
#include "runtime/core/machine_links.h"
#include "runtime/core/state_services.h"
#include "runtime/devices/sio.h"

#ifndef CORVALITH_BUILD_REVISION
#define CORVALITH_BUILD_REVISION "unknown"
#endif

extern "C" {

const char* g_psx_fatal_reason = nullptr;
uint32_t g_psx_recursion_func = 0;
uint32_t g_psx_recent_fn[kPsxRecentFnRing];
uint32_t g_psx_recent_fn_i = 0;
uint64_t present_slow_count = 0;
uint64_t present_vsync_disabled = 0;
PsxStackProfSample g_stack_prof[kPsxStackProfRing];
uint32_t g_stack_prof_seq = 0;
uint32_t g_stack_frame_now = 0;

const char kPsxFatalExitCutNote[] =
    "corvalith: the exit after the fatal error did not finish within %u seconds and was cut short: %s\n";

} // extern "C"

namespace {

constexpr const char* kRunReportFile = "psx_last_run_report.json";
constexpr size_t kReportBufSize = 0x800000;       // 8 MiB
constexpr size_t kFreezeBufSize = 64 * 1024;      // flushed to the file when full
constexpr size_t kFreezeTailBufSize = 6144;       // the cpu/scratchpad/peeks block
constexpr size_t kStackProfileBufSize = 24 * 1024;
constexpr size_t kXprobeBufSize = 1024 * 1024;
constexpr size_t kSiteBufSize = 4096;
constexpr size_t kDegradedReasonMax = 637;
constexpr uint32_t kPeekMax = 64;
constexpr uint32_t kUnknownTailMax = 50;
constexpr uint32_t kOverlayPeekAddr = 0x80165000u;
constexpr uint32_t kScratchpadBase = 0x1F800000u;

} // namespace

// Host-only state: nothing here is part of the machine or its saved state.
static char s_report_buf[kReportBufSize];
static char s_stack_profile_buf[kStackProfileBufSize];
static char s_xprobe_buf[kXprobeBufSize];
static char s_site_buf[kSiteBufSize];
static char s_freeze_buf[kFreezeBufSize];
static char s_freeze_tail_buf[kFreezeTailBufSize];
static char s_fatal_reason_buf[kPsxReportReasonMax + 1];
static const char s_exit_origin[] = "unknown";
static const char s_degraded[] = ""; // autocompilation never runs degraded here
static const char s_backend[32] = "psx-runtime";
static std::atomic_flag s_report_busy = ATOMIC_FLAG_INIT;
static std::atomic_flag s_dump_in_progress = ATOMIC_FLAG_INIT;
static std::atomic<int> s_fatal_dumped{0};
static std::atomic<int> s_halted{0};
static char s_exit_cut_note[kPsxReportReasonMax + 160]; // kPsxFatalExitCutNote, formatted before the exit
static size_t s_exit_cut_note_len = 0;

// ---- formatting without locks or allocation ----

namespace {

struct Out {
    char* buf;
    size_t size;
    size_t len; // length of the whole text, also past the end of buf

    void put(char c)
    {
        if (len + 1 < size) buf[len] = c;
        ++len;
    }
};

void put_unsigned(Out& o, unsigned long long v, unsigned base, bool upper, int width, bool zero, bool neg)
{
    char digits[24];
    int n = 0;
    const char* set = upper ? "0123456789ABCDEF" : "0123456789abcdef";
    do {
        digits[n++] = set[v % base];
        v /= base;
    } while (v);
    int total = n + (neg ? 1 : 0);
    if (!zero)
        for (; total < width; ++total) o.put(' ');
    if (neg) o.put('-');
    if (zero)
        for (; total < width; ++total) o.put('0');
    while (n) o.put(digits[--n]);
}

} // namespace

extern "C" int psx_report_vformat(char* buf, size_t size, const char* fmt, va_list ap)
{
    Out o{buf, size, 0};
    for (const char* p = fmt; *p; ++p) {
        if (*p != '%') {
            o.put(*p);
            continue;
        }
        ++p;
        bool zero = false;
        int width = 0;
        while (*p == '0') {
            zero = true;
            ++p;
        }
        while (*p >= '0' && *p <= '9') width = width * 10 + (*p++ - '0');
        int longs = 0;
        bool size_t_arg = false;
        while (*p == 'l') {
            ++longs;
            ++p;
        }
        if (*p == 'z') {
            size_t_arg = true;
            ++p;
        }
        switch (*p) {
        case '%': o.put('%'); break;
        case 'c': o.put(static_cast<char>(va_arg(ap, int))); break;
        case 's': {
            const char* s = va_arg(ap, const char*);
            if (!s) s = "(null)";
            const size_t n = std::strlen(s);
            for (size_t i = n; i < static_cast<size_t>(width); ++i) o.put(' ');
            for (size_t i = 0; i < n; ++i) o.put(s[i]);
            break;
        }
        case 'd':
        case 'i': {
            long long v = size_t_arg ? static_cast<long long>(va_arg(ap, ptrdiff_t))
                        : longs >= 2 ? va_arg(ap, long long)
                        : longs == 1 ? va_arg(ap, long)
                                     : va_arg(ap, int);
            const bool neg = v < 0;
            const unsigned long long mag = neg ? 0ull - static_cast<unsigned long long>(v) : static_cast<unsigned long long>(v);
            put_unsigned(o, mag, 10, false, width, zero, neg);
            break;
        }
        case 'u':
        case 'x':
        case 'X': {
            unsigned long long v = size_t_arg ? va_arg(ap, size_t)
                                 : longs >= 2 ? va_arg(ap, unsigned long long)
                                 : longs == 1 ? va_arg(ap, unsigned long)
                                              : va_arg(ap, unsigned int);
            put_unsigned(o, v, *p == 'u' ? 10 : 16, *p == 'X', width, zero, false);
            break;
        }
        case '\0': --p; break; // a lone '%' at the end
        default: // not understood: keep it visible rather than guess
            o.put('%');
            o.put(*p);
            break;
        }
    }
    if (size > 0) buf[o.len < size ? o.len : size - 1] = '\0';
    return static_cast<int>(o.len);
}

extern "C" int psx_report_format(char* buf, size_t size, const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    const int n = psx_report_vformat(buf, size, fmt, ap);
    va_end(ap);
    return n;
}

// The report text: append_fmt advances the position only when the whole text
// fit, so an overflowing member is cut off rather than half-written.
namespace {

struct Report {
    char* buf;
    size_t size;
    size_t pos;
};

__attribute__((format(printf, 2, 3))) void append_fmt(Report& r, const char* fmt, ...)
{
    if (r.pos >= r.size) return;
    va_list ap;
    va_start(ap, fmt);
    const int n = psx_report_vformat(r.buf + r.pos, r.size - r.pos, fmt, ap);
    va_end(ap);
    if (n >= 0 && static_cast<size_t>(n) < r.size - r.pos) r.pos += static_cast<size_t>(n);
}

void append_raw(Report& r, const char* text, size_t n)
{
    if (n < r.size - r.pos) {
        std::memcpy(r.buf + r.pos, text, n);
        r.pos += n;
        r.buf[r.pos] = '\0';
    }
}

// A JSON string body: control characters dropped (or replaced by a space),
// quotes and backslashes escaped, at most max characters, never splitting an
// escape.
void append_escaped(Report& r, const char* s, size_t max, bool control_to_space)
{
    char tmp[1024];
    size_t n = 0;
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(s); *p && n < max && n < sizeof tmp; ++p) {
        unsigned char c = *p;
        if (c < 0x20 || c == 0x7F) {
            if (!control_to_space) continue;
            c = ' ';
        }
        if (c == '"' || c == '\\') {
            if (n + 2 > max) break;
            tmp[n++] = '\\';
        }
        tmp[n++] = static_cast<char>(c);
    }
    append_raw(r, tmp, n);
}

void write_all(int fd, const char* data, size_t n)
{
    while (n > 0) {
        const ssize_t w = ::write(fd, data, n);
        if (w < 0) {
            if (errno == EINTR) continue;
            return;
        }
        data += w;
        n -= static_cast<size_t>(w);
    }
}

// Calendar date from a day count (days since 1970-01-01), proleptic
// Gregorian; gmtime_r would take the time-zone lock.
void civil_from_days(long long z, int& y, unsigned& m, unsigned& d)
{
    z += 719468;
    const long long era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    d = doy - (153 * mp + 2) / 5 + 1;
    m = mp < 10 ? mp + 3 : mp - 9;
    y = static_cast<int>(yoe + era * 400 + (m <= 2 ? 1 : 0));
}

long long wall_seconds(void)
{
    struct timespec ts;
    if (clock_gettime(CLOCK_REALTIME, &ts) != 0) return 0;
    return static_cast<long long>(ts.tv_sec);
}

// ---- guest memory peeks ----

// Where the bytes of a peek come from: the scratchpad, RAM (through
// g_psx_ram) or nowhere; the length is cut at the end of the region.
const uint8_t* peek_source(uint32_t addr, uint32_t want, uint32_t& len)
{
    len = 0;
    if ((addr & 0x1FFFFC00u) == kScratchpadBase) {
        const uint32_t off = addr & (kPsxScratchpadSize - 1);
        len = want < kPsxScratchpadSize - off ? want : kPsxScratchpadSize - off;
        return scratchpad + off;
    }
    if ((addr & 0x1FFFFFFFu) < 0x800000u && g_psx_ram) {
        const uint32_t off = addr & (kPsxRamSize - 1);
        len = want < kPsxRamSize - off ? want : kPsxRamSize - off;
        return g_psx_ram + off;
    }
    return nullptr;
}

int peek_word(uint32_t addr, uint32_t& word)
{
    uint32_t len;
    const uint8_t* p = peek_source(addr & ~3u, 4, len);
    if (!p || len < 4) return 0;
    word = static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[3]) << 24;
    return 1;
}

void append_hex_bytes(Report& r, const uint8_t* p, uint32_t len)
{
    static const char kHex[] = "0123456789abcdef";
    char pair[2];
    for (uint32_t i = 0; i < len; ++i) {
        pair[0] = kHex[p[i] >> 4];
        pair[1] = kHex[p[i] & 15];
        append_raw(r, pair, 2);
    }
}

// {"addr":"0x..","len":n,"hex":".."}, with the key and a leading comma when
// asked (the report's form); without a key for the freeze dump's form.
void append_peek_object(Report& r, uint32_t addr, uint32_t want)
{
    uint32_t len = 0;
    const uint8_t* p = peek_source(addr, want, len);
    append_fmt(r, "{\"addr\":\"0x%08X\",\"len\":%u,\"hex\":\"", addr, len);
    if (p) append_hex_bytes(r, p, len);
    append_raw(r, "\"}", 2);
}

void append_ram_peek(Report& r, const char* name, uint32_t addr, uint32_t length, bool leading_comma)
{
    append_fmt(r, "%s\"%s\":", leading_comma ? "," : "", name);
    append_peek_object(r, addr, length);
}

void hb_append_ram_peek(Report& r, uint32_t addr, uint32_t length)
{
    append_peek_object(r, addr, length);
}

struct PeekAddrs {
    uint32_t ra;
    uint32_t s0;
    int has_jal;
    uint32_t jal_target;
};

// The return address and s0 neighbourhoods, and the target of the call just
// before the return address when that word is a J or JAL.
PeekAddrs peek_addresses(const CPUState* cpu)
{
    PeekAddrs a{0, 0, 0, 0};
    if (!cpu) return a;
    const uint32_t r31 = cpu->gpr[31] & ~3u;
    const uint32_t r16 = cpu->gpr[16] & ~3u;
    a.ra = r31 < 32 ? r31 : r31 - 32;
    a.s0 = r16 < 16 ? r16 : r16 - 16;
    uint32_t call = 0;
    if (cpu->gpr[31] > 7 && peek_word(r31 - 8, call)) {
        const uint32_t op = call >> 26;
        if (op == 2 || op == 3) {
            a.has_jal = 1;
            a.jal_target = ((r31 - 8) & 0xF0000000u) | ((call & 0x03FFFFFFu) << 2);
        }
    }
    return a;
}

void append_cpu_lines(Report& r, const CPUState* cpu)
{
    const uint32_t sr = cpu->cop0[kCop0Sr];
    append_fmt(r, "{\n    \"pc\": \"0x%08X\",\n    \"hi\": \"0x%08X\",\n    \"lo\": \"0x%08X\",\n", cpu->pc, cpu->hi, cpu->lo);
    append_fmt(r, "    \"sr\": \"0x%08X\",\n    \"cause\": \"0x%08X\",\n    \"epc\": \"0x%08X\",\n", sr,
               cpu->cop0[kCop0Cause], cpu->cop0[kCop0Epc]);
    append_fmt(r, "    \"iec\": %u,\n    \"im2\": %u,\n    \"gpr\": [", sr & 1u, (sr >> 10) & 1u);
    for (int i = 0; i < 32; ++i) append_fmt(r, "%s\"0x%08X\"", i ? "," : "", cpu->gpr[i]);
    append_fmt(r, "]\n  }");
}

uint32_t dispatch_tail_count(uint64_t total, uint32_t cap)
{
    return total < cap ? static_cast<uint32_t>(total) : cap;
}

void build_run_report(Report& r, const char* reason)
{
    if (!reason || !reason[0]) reason = "(unknown)";
    CPUState* cpu = debug_cpu_ptr;

    append_fmt(r, "{\n  \"reason\": \"");
    append_escaped(r, reason, kPsxReportReasonMax, false);
    append_fmt(r, "\",\n  \"exit_origin\": \"%s\",\n", s_exit_origin);
    append_fmt(r, "  \"autocompile_degraded\": %d,\n  \"autocompile_degraded_reason\": \"", s_degraded[0] ? 1 : 0);
    append_escaped(r, s_degraded, kDegradedReasonMax, true);
    append_fmt(r, "\",\n  \"build\": \"%s %s %s\",\n", CORVALITH_BUILD_REVISION, __DATE__, __TIME__);

    const long long now = wall_seconds();
    int year;
    unsigned month, day;
    civil_from_days(now >= 0 ? now / 86400 : (now - 86399) / 86400, year, month, day);
    const long long sod = now - (now >= 0 ? now / 86400 : (now - 86399) / 86400) * 86400;
    append_fmt(r, "  \"timestamp\": \"%04d-%02u-%02uT%02lld:%02lld:%02lldZ\",\n", year, month, day, sod / 3600,
               (sod / 60) % 60, sod % 60);

    append_fmt(r, "  \"frame\": %llu,\n  \"dispatch_depth\": %d,\n", static_cast<unsigned long long>(s_frame_count),
               g_psx_dispatch_depth);
    append_fmt(r, "  \"last_func_addr\": \"0x%08X\",\n  \"last_store_pc\": \"0x%08X\",\n", g_debug_current_func_addr,
               g_debug_last_store_pc);

    const char* refusal = g_dirty_ram_last_unsupported_reason;
    append_fmt(r, "  \"interp_unsupported\": {\n    \"midblock_count\": %llu,\n",
               static_cast<unsigned long long>(g_dirty_ram_unsupported_midblock));
    append_fmt(r, "    \"pc\": \"0x%08X\",\n    \"insn\": \"0x%08X\",\n    \"reason\": \"",
               g_dirty_ram_last_unsupported_pc, g_dirty_ram_last_unsupported_insn);
    append_escaped(r, refusal && refusal[0] ? refusal : "(none)", kPsxReportReasonMax, false);
    append_fmt(r, "\",\n    \"block_entry\": \"0x%08X\",\n    \"entry_ra\": \"0x%08X\",\n    \"entry_sp\": \"0x%08X\",\n",
               g_dirty_ram_last_unsupported_entry, g_dirty_ram_last_unsupported_entry_ra,
               g_dirty_ram_last_unsupported_entry_sp);
    append_fmt(r, "    \"insns_into_block\": %u\n  },\n", g_dirty_ram_last_unsupported_insns);

    append_fmt(r, "  \"cpu\": ");
    if (cpu) {
        append_cpu_lines(r, cpu);
    } else {
        append_fmt(r, "null");
    }
    append_fmt(r, ",\n");

    const PeekAddrs peeks = peek_addresses(cpu);
    append_fmt(r, "  \"ram_peeks\": {");
    append_ram_peek(r, "ra", peeks.ra, 64, false);
    append_ram_peek(r, "s0", peeks.s0, 48, true);
    if (peeks.has_jal) {
        append_ram_peek(r, "jal_target", peeks.jal_target, kPeekMax, true);
    } else {
        append_fmt(r, ",\"jal_target\":{\"addr\":\"0x00000000\",\"len\":0,\"hex\":\"\"}");
    }
    append_ram_peek(r, "overlay_80165000", kOverlayPeekAddr, kPeekMax, true);
    append_ram_peek(r, "scratchpad", kScratchpadBase, kPsxScratchpadSize, true);
    append_fmt(r, "},\n");

    OverlayLoaderReportCounters lc;
    std::memset(&lc, 0, sizeof lc);
    overlay_loader_report_counters(&lc);
    const int resim = psx_rollback_resimulating() ? 1 : 0;
    append_fmt(r, "  \"overlay_loader\": {\n    \"inprogress\": \"0x%08X\",\n    \"load_freeze\": 0,\n", lc.inprogress);
    append_fmt(r, "    \"resimulating\": %d,\n    \"loads_allowed\": %d,\n    \"active\": %d,\n", resim, resim ? 0 : 1,
               lc.active);
    append_fmt(r, "    \"valid_count\": %llu,\n    \"registered\": %llu,\n    \"regions_checked\": %llu,\n",
               static_cast<unsigned long long>(lc.valid_count), static_cast<unsigned long long>(lc.valid_count),
               static_cast<unsigned long long>(lc.regions_checked));
    append_fmt(r, "    \"last_crc\": \"0x%08X\",\n    \"last_file_found\": %d,\n    \"loads\": %llu,\n", lc.last_crc,
               lc.last_file_found, static_cast<unsigned long long>(lc.loads));
    append_fmt(r, "    \"invalidations\": %llu,\n    \"revalidations\": %llu,\n    \"stale_blocked\": %llu,\n",
               static_cast<unsigned long long>(lc.invalidations), static_cast<unsigned long long>(lc.revalidations),
               static_cast<unsigned long long>(lc.stale_blocked));
    append_fmt(r, "    \"disp_native\": %llu,\n    \"disp_interp\": %llu\n  },\n",
               static_cast<unsigned long long>(lc.disp_native), static_cast<unsigned long long>(lc.disp_interp));

    append_fmt(r, "  \"recursion_func\": \"0x%08X\",\n", g_psx_recursion_func);
    const uint32_t fn_total = g_psx_recent_fn_i;
    const uint32_t fn_count = dispatch_tail_count(fn_total, kPsxRecentFnRing);
    append_fmt(r, "  \"recent_fn\": {\n    \"total\": %u,\n    \"count\": %u,\n    \"addrs\": [", fn_total, fn_count);
    for (uint32_t i = 0; i < fn_count; ++i) {
        const uint32_t slot = (fn_total - fn_count + i) % kPsxRecentFnRing;
        append_fmt(r, "%s\"0x%08X\"", i ? "," : "", g_psx_recent_fn[slot]);
    }
    append_fmt(r, "]\n  },\n");

    const struct {
        const char* name;
        const DirtySiteCounter* counter;
    } sites[] = {
        {"reentry_interp_8001A954", &g_site_reentry954},
        {"dispatch_8001A954", &g_site_dd954},
        {"dispatch_80046264", &g_site_dd264},
    };
    for (const auto& s : sites) {
        const int n = site_json(s_site_buf, static_cast<int>(sizeof s_site_buf), s.name, s.counter);
        if (n > 0 && static_cast<size_t>(n) < sizeof s_site_buf) append_raw(r, s_site_buf, static_cast<size_t>(n));
    }

    s_stack_profile_buf[0] = '\0';
    const int sp = stack_profile_json(s_stack_profile_buf, static_cast<int>(sizeof s_stack_profile_buf));
    if (sp > 0) append_fmt(r, "  \"stack_profile\": %s,\n", s_stack_profile_buf);
    s_xprobe_buf[0] = '\0';
    const int xp = dirty_ram_xprobe_json(s_xprobe_buf, static_cast<int>(sizeof s_xprobe_buf));
    if (xp > 0) append_fmt(r, "  \"xprobe\": %s,\n", s_xprobe_buf);

    append_fmt(r, "  \"ce_profile\": {\"cur_frame\":4294967295,\"cur_entries\":0,\"cur_max_kb\":0,"
                  "\"trip\":{\"frame\":0,\"kb\":0,\"base\":\"0x0\",\"dealloc\":\"0x0\",\"sp\":\"0x0\"},\"frames\":[]},\n");
    append_fmt(r, "  \"dispatch_tail\": {\n    \"total\": 0,\n    \"count\": 0,\n    \"addrs\": []\n  },\n");

    const uint64_t unk_total = s_unknown_seq;
    const uint32_t unk_count = dispatch_tail_count(unk_total, kUnknownTailMax);
    append_fmt(r, "  \"unknown_dispatch_tail\": {\n    \"total\": %llu,\n    \"count\": %u,\n    \"entries\": [",
               static_cast<unsigned long long>(unk_total), unk_count);
    for (uint32_t i = 0; i < unk_count; ++i) {
        CrashTraceUnknownRecord rec;
        std::memset(&rec, 0, sizeof rec);
        crash_trace_unknown_get(&rec, unk_total - unk_count + i);
        append_fmt(r,
                   "%s{\"seq\":%llu,\"addr\":\"0x%08X\",\"phys\":\"0x%08X\",\"ra\":\"0x%08X\",\"a0\":\"0x%08X\","
                   "\"a1\":\"0x%08X\",\"frame\":%u}",
                   i ? "," : "", static_cast<unsigned long long>(rec.seq), rec.target, rec.phys, rec.ra, rec.a0, rec.a1,
                   rec.frame);
    }
    append_fmt(r, "]\n  },\n");

    const uint64_t blk_total = g_dirty_ram_block_log_seq;
    append_fmt(r, "  \"dirty_block_tail\": {\n    \"total\": %llu,\n    \"count\": %u,\n    \"entries\": [",
               static_cast<unsigned long long>(blk_total), blk_total ? 1u : 0u);
    if (blk_total) {
        const DirtyBlockLogEntry& b = g_dirty_ram_block_log;
        append_fmt(r, "{\"seq\":%llu,\"target\":\"0x%08X\",\"ra\":\"0x%08X\",\"a0\":\"0x%08X\",\"a1\":\"0x%08X\",\"frame\":%u}",
                   static_cast<unsigned long long>(blk_total), b.target, b.ra, b.a0, b.a1, b.frame);
    }
    append_fmt(r, "]\n  }\n}\n");
}

// ---- freeze dump output through a fixed buffer ----

struct DumpFile {
    int fd;
    size_t used;

    void flush()
    {
        write_all(fd, s_freeze_buf, used);
        used = 0;
    }
    void put(const char* text, size_t n)
    {
        while (n > 0) {
            if (used == sizeof s_freeze_buf) flush();
            const size_t room = sizeof s_freeze_buf - used;
            const size_t k = n < room ? n : room;
            std::memcpy(s_freeze_buf + used, text, k);
            used += k;
            text += k;
            n -= k;
        }
    }
    __attribute__((format(printf, 2, 3))) void fmt(const char* f, ...)
    {
        char line[512];
        va_list ap;
        va_start(ap, f);
        const int n = psx_report_vformat(line, sizeof line, f, ap);
        va_end(ap);
        if (n > 0) put(line, static_cast<size_t>(n) < sizeof line ? static_cast<size_t>(n) : sizeof line - 1);
    }
};

void write_freeze_dump(DumpFile& f)
{
    const CPUState* cpu = debug_cpu_ptr;

    f.fmt("{\n  \"backend\":\"%s\",\n  \"wall_clock_epoch\":%lld,\n", s_backend, wall_seconds());
    f.fmt("  \"frame_count\":%llu,\n  \"psx_cycle_count\":%llu,\n", static_cast<unsigned long long>(s_frame_count),
          static_cast<unsigned long long>(psx_current_time()));
    f.fmt("  \"current_func\":\"0x%08X\",\n  \"last_store_pc\":\"0x%08X\",\n", g_debug_current_func_addr,
          g_debug_last_store_pc);
    f.fmt("  \"total_checks\":%llu,\n  \"dispatch_count\":%u,\n  \"in_exception\":%u,\n",
          static_cast<unsigned long long>(total_checks), dispatch_count, static_cast<unsigned>(in_exception));
    f.fmt("  \"exception_entries\":%llu,\n  \"exception_reentry_blocks\":%llu,\n",
          static_cast<unsigned long long>(exception_entries_total), static_cast<unsigned long long>(exception_reentry_blocks));
    f.fmt("  \"sio_stat\":\"0x%04X\",\n  \"sio_ctrl\":\"0x%04X\",\n  \"sio_card_active\":%d,\n",
          static_cast<unsigned>(sio_stat), static_cast<unsigned>(sio_ctrl), mc_transfer_in_flight() ? 1 : 0);
    f.fmt("  \"i_stat\":\"0x%08X\",\n  \"i_mask\":\"0x%08X\",\n", i_stat, i_mask);
    f.fmt("  \"mc_max_state\":%u,\n  \"tx_writes\":%llu,\n", sio_mc_max_state,
          static_cast<unsigned long long>(sio_tx_writes));
    f.fmt("  \"dirty_ram_blocks\":%llu,\n  \"dirty_ram_insns\":%llu,\n",
          static_cast<unsigned long long>(g_dirty_ram_blocks_run), static_cast<unsigned long long>(g_dirty_ram_insns_run));
    f.fmt("  \"dirty_pump_max_gap_insns\":%llu,\n  \"dirty_pump_count\":%llu,\n",
          static_cast<unsigned long long>(g_dirty_pump_max_gap_insns), static_cast<unsigned long long>(g_dirty_pump_count));
    f.fmt("  \"tcp_send_stall_ms\":0,\n  \"tcp_clients_dropped\":0,\n");
    f.fmt("  \"bail_first\":%llu,\n  \"bail_resolved\":%llu,\n  \"bail_flattened\":0,\n  \"bail_anomaly\":%llu,\n",
          static_cast<unsigned long long>(g_psx_bail_first), static_cast<unsigned long long>(g_psx_bail_resolved),
          static_cast<unsigned long long>(g_psx_bail_anomaly));
    f.fmt("  \"present_slow_count\":%llu,\n  \"present_vsync_disabled\":%llu,\n",
          static_cast<unsigned long long>(present_slow_count), static_cast<unsigned long long>(present_vsync_disabled));
    f.fmt("  \"wedge_kind\":4,\n  \"wedge_kind_name\":\"fatal\",\n");
    f.fmt("  \"caps\":{\"wtrace_all\":262144,\"wtrace\":65536,\"frames\":3600,\"sio_pc\":65536,\"thread\":65536,"
          "\"restore\":65536,\"fn_entry\":65536,\"dirty_block\":262144},\n");

    f.fmt("  \"heartbeat_ring\":[\n  ],\n");
    static const char* const kEmptyRings[] = {"wtrace_all",    "wtrace",        "frame_history", "sio_pc_trace",
                                              "thread_trace", "restore_trace", "fn_entry"};
    for (const char* name : kEmptyRings) f.fmt("  \"%s\":[],\n", name);
    f.fmt("  \"dirty_block\":[");
    if (const uint64_t seq = g_dirty_ram_block_log_seq) {
        const DirtyBlockLogEntry& b = g_dirty_ram_block_log;
        f.fmt("{\"seq\":%llu,\"target\":\"0x%08X\",\"ra\":\"0x%08X\",\"a0\":\"0x%08X\",\"a1\":\"0x%08X\","
              "\"a2\":\"0x%08X\",\"a3\":\"0x%08X\",\"t0\":\"0x%08X\",\"t1\":\"0x%08X\",\"sp\":\"0x%08X\",\"frame\":%u}",
              static_cast<unsigned long long>(seq), b.target, b.ra, b.a0, b.a1, b.a2, b.a3, b.t0, b.t1, b.sp, b.frame);
    }
    f.fmt("],\n  \"main_stack\":[]\n");

    Report t{s_freeze_tail_buf, sizeof s_freeze_tail_buf, 0};
    s_freeze_tail_buf[0] = '\0';
    CPUState zero_cpu;
    std::memset(&zero_cpu, 0, sizeof zero_cpu);
    const CPUState* c = cpu ? cpu : &zero_cpu;
    const uint32_t sr = c->cop0[kCop0Sr];
    append_fmt(t, ",\n  \"cpu\":{\"pc\":\"0x%08X\",\"hi\":\"0x%08X\",\"lo\":\"0x%08X\",\"sr\":\"0x%08X\",", c->pc, c->hi,
               c->lo, sr);
    append_fmt(t, "\"cause\":\"0x%08X\",\"epc\":\"0x%08X\",\"iec\":%u,\"im2\":%u,\"gpr\":[", c->cop0[kCop0Cause],
               c->cop0[kCop0Epc], sr & 1u, (sr >> 10) & 1u);
    for (int i = 0; i < 32; ++i) append_fmt(t, "%s\"0x%08X\"", i ? "," : "", c->gpr[i]);
    append_fmt(t, "]},\n  \"scratchpad\":\"");
    append_hex_bytes(t, scratchpad, kPsxScratchpadSize);
    append_fmt(t, "\",\n  \"ram_peeks\":{\"ra\":");
    const PeekAddrs peeks = peek_addresses(cpu);
    hb_append_ram_peek(t, peeks.ra, 64);
    append_fmt(t, ",\"s0\":");
    hb_append_ram_peek(t, peeks.s0, 48);
    append_fmt(t, ",\"jal_target\":");
    hb_append_ram_peek(t, peeks.has_jal ? peeks.jal_target : 0, peeks.has_jal ? kPeekMax : 0);
    append_fmt(t, ",\"overlay_80165000\":");
    hb_append_ram_peek(t, kOverlayPeekAddr, kPeekMax);
    append_fmt(t, "}\n}\n");
    f.put(s_freeze_tail_buf, t.pos);
}

// Keeps the reason in our own buffer: the caller's text may live on a stack
// that is gone by the time the exit handler looks at it.
const char* remember_fatal_reason(const char* reason)
{
    if (g_psx_fatal_reason) return g_psx_fatal_reason;
    size_t n = 0;
    for (; reason[n] && n < kPsxReportReasonMax; ++n) s_fatal_reason_buf[n] = reason[n];
    s_fatal_reason_buf[n] = '\0';
    g_psx_fatal_reason = s_fatal_reason_buf;
    return g_psx_fatal_reason;
}

// ---- the bound on the exit after a fatal error ----

[[noreturn]] void cut_exit_short()
{
    write_all(2, s_exit_cut_note, s_exit_cut_note_len);
    _exit(1);
}

void* exit_watchdog(void*)
{
    timespec until;
    clock_gettime(CLOCK_MONOTONIC, &until);
    until.tv_sec += kPsxFatalExitGraceSeconds;
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr) == EINTR) {
    }
    cut_exit_short();
}

void exit_alarm(int)
{
    cut_exit_short();
}

// exit() runs the handlers that keep data (a card's last write) but may wait
// for ever on a lock another thread holds (stdio's stream locks in a
// handler, the stream list in the last flush); _exit() would drop the
// handlers. So the exit gets a bounded time: a thread of its own ends the
// process after the grace, or, when no thread can be started, the alarm.
void arm_exit_watchdog(const char* reason)
{
    const int n = psx_report_format(s_exit_cut_note, sizeof s_exit_cut_note, kPsxFatalExitCutNote,
                                    static_cast<unsigned>(kPsxFatalExitGraceSeconds), reason);
    s_exit_cut_note_len = std::min(static_cast<size_t>(n), sizeof s_exit_cut_note - 1);
    sigset_t all, before;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &before); // the watchdog takes none of the process's signals
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_t watchdog;
    const int started = pthread_create(&watchdog, &attr, exit_watchdog, nullptr);
    pthread_attr_destroy(&attr);
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    if (started == 0) return;
    struct sigaction on_alarm = {};
    on_alarm.sa_handler = exit_alarm;
    sigaction(SIGALRM, &on_alarm, nullptr);
    sigset_t alarm_only;
    sigemptyset(&alarm_only);
    sigaddset(&alarm_only, SIGALRM);
    pthread_sigmask(SIG_UNBLOCK, &alarm_only, nullptr);
    alarm(kPsxFatalExitGraceSeconds);
}

} // namespace

// ---- entry points ----

extern "C" void psx_crash_trace_dump(const char* reason)
{
    if (s_report_busy.test_and_set(std::memory_order_acquire)) return;
    Report r{s_report_buf, sizeof s_report_buf, 0};
    s_report_buf[0] = '\0';
    build_run_report(r, reason);
    const int fd = ::open(kRunReportFile, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd >= 0) {
        write_all(fd, s_report_buf, r.pos);
        ::close(fd);
    }
    s_report_busy.clear(std::memory_order_release);
}

extern "C" void freeze_heartbeat_fatal_dump(const char* reason)
{
    (void)reason; // the dump describes the machine, not the cause
    if (s_fatal_dumped.load(std::memory_order_acquire)) return;
    if (s_dump_in_progress.test_and_set(std::memory_order_acquire)) return;
    if (s_fatal_dumped.exchange(1)) {
        s_dump_in_progress.clear(std::memory_order_release);
        return;
    }
    char name[128];
    psx_report_format(name, sizeof name, "psx_freeze_dump_%s_%lld.json", s_backend, wall_seconds());
    const int fd = ::open(name, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd >= 0) {
        DumpFile f{fd, 0};
        write_freeze_dump(f);
        f.flush();
        ::close(fd);
    }
    s_dump_in_progress.clear(std::memory_order_release);
}

extern "C" void psx_crash_report_reset(void)
{
    g_psx_fatal_reason = nullptr;
    s_fatal_reason_buf[0] = '\0';
    s_report_busy.clear(std::memory_order_release);
    s_dump_in_progress.clear(std::memory_order_release);
    s_fatal_dumped.store(0, std::memory_order_release);
    s_halted.store(0, std::memory_order_release);
}

extern "C" void psx_fatal_halt(const char* message)
{
    if (!s_halted.exchange(1)) {
        const char* reason = remember_fatal_reason(message ? message : "(fatal)");
        psx_crash_trace_dump(reason);
        freeze_heartbeat_fatal_dump(reason);
        arm_exit_watchdog(reason);
    }
    std::exit(1); // the exit handler sees the fatal reason and adds nothing
}

extern "C" void psx_signal_handler(int sig)
{
    const int saved_errno = errno;
    char reason[32];
    psx_report_format(reason, sizeof reason, "signal_%d", sig);
    psx_crash_trace_dump(reason);
    remember_fatal_reason(reason);
    freeze_heartbeat_fatal_dump(reason);
    // Die of the same signal: the default action is taken as soon as this
    // handler returns (the signal is blocked while it runs).
    std::signal(sig, SIG_DFL);
    std::raise(sig);
    errno = saved_errno;
}

extern "C" void psx_soft_exit_handler(int sig)
{
    (void)sig;
    // exit() would run stdio's flush under its locks, which another thread
    // (or the interrupted code) may hold: write the exit's report here and
    // leave without it. Standard output and error are line-buffered, so no
    // complete line is lost.
    psx_atexit_handler();
    _exit(0);
}

extern "C" void psx_atexit_handler(void)
{
    if (!g_psx_fatal_reason) psx_crash_trace_dump("atexit");
}

// ---- the host's stack profile ----

extern "C" int stack_profile_json(char* buf, int size)
{
    if (!buf || size <= 0) return 0;
    Report r{buf, static_cast<size_t>(size), 0};
    buf[0] = '\0';
    const uint32_t seq = g_stack_prof_seq;
    const uint32_t count = seq < kPsxStackProfRing ? seq : kPsxStackProfRing;
    // The text the profile has in full, counted whether or not it fits.
    int total = psx_report_format(nullptr, 0, "{\"now\":{\"f\":%u,\"kb\":%u},\"max_kb\":%u,\"stride\":%u,\"count\":%u,\"samples\":[",
                                  g_stack_frame_now, 0u, 0u, 128u, count);
    append_fmt(r, "{\"now\":{\"f\":%u,\"kb\":%u},\"max_kb\":%u,\"stride\":%u,\"count\":%u,\"samples\":[", g_stack_frame_now,
               0u, 0u, 128u, count);
    // Leave room to close the list whatever happens.
    const size_t room = static_cast<size_t>(size) > 48 ? static_cast<size_t>(size) - 48 : 0;
    for (uint32_t i = 0; i < count && r.pos < room; ++i) {
        const PsxStackProfSample& s = g_stack_prof[(seq - count + i) % kPsxStackProfRing];
        const char* sep = i ? "," : "";
        total += psx_report_format(nullptr, 0, "%s{\"f\":%u,\"kb\":%u}", sep, s.frame, s.kb);
        append_fmt(r, "%s{\"f\":%u,\"kb\":%u}", sep, s.frame, s.kb);
    }
    append_fmt(r, "]}");
    return total + 2;
}
