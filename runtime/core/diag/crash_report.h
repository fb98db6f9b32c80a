// The runtime's last words: the run report psx_last_run_report.json written
// on every ending (fatal error, crash signal, normal exit), the one freeze
// dump of a fatal ending, the fatal halt, and the signal and exit handlers the
// host installs. Reports are built in static buffers with a formatter of our
// own and written with open/write, so that a crash inside the allocator or
// stdio, or a signal while another thread holds a stdio lock, still leaves a
// report and never hangs. There is no debug server: a fatal error always ends
// the process.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>

extern "C" {

enum : uint32_t {
    kPsxRecentFnRing = 64,
    kPsxStackProfRing = 512,
    kPsxReportReasonMax = 383,
};

// Null until the first fatal error or crash signal, then its reason. A normal
// exit writes no report once it is set, so the fatal report survives.
extern const char* g_psx_fatal_reason;

// Filled by the compiled program: the recursing function, and the ring of the
// most recent function entries with its running count.
extern uint32_t g_psx_recursion_func;
extern uint32_t g_psx_recent_fn[kPsxRecentFnRing];
extern uint32_t g_psx_recent_fn_i;

// Counters of the game host's presenter, shown in the freeze dump.
extern uint64_t present_slow_count;
extern uint64_t present_vsync_disabled;

// The host's stack profile: a ring of samples the host takes while frames
// run, and the frame now running.
struct PsxStackProfSample {
    uint32_t frame;
    uint32_t kb;
};
extern PsxStackProfSample g_stack_prof[kPsxStackProfRing];
extern uint32_t g_stack_prof_seq; // samples taken
extern uint32_t g_stack_frame_now;

// The stack profile as one JSON object with at most the 512 newest samples.
// Returns the length the whole text has (also when it did not fit); the
// text in buf is always NUL-terminated and its sample list always closed.
int stack_profile_json(char* buf, int size);

// One record of the unknown-dispatch ring, as the report reads it back.
struct CrashTraceUnknownRecord {
    uint64_t seq;
    uint32_t target;
    uint32_t phys;
    uint32_t ra;
    uint32_t a0;
    uint32_t a1;
    uint32_t frame;
    uint8_t reserved[8];
};
static_assert(sizeof(CrashTraceUnknownRecord) == 40, "ring records are 40 bytes");

// The latest dirty-block record of dirty-RAM dispatch (with its sequence
// g_dirty_ram_block_log_seq; 0 = none logged).
struct DirtyBlockLogEntry {
    uint32_t target, ra, a0, a1, a2, a3, t0, t1, sp;
    uint32_t frame;
};

// The overlay loader's counters as the report prints them.
struct OverlayLoaderReportCounters {
    uint32_t inprogress;
    int active;
    uint64_t valid_count;
    uint64_t regions_checked;
    uint32_t last_crc;
    int last_file_found;
    uint64_t loads;
    uint64_t invalidations;
    uint64_t revalidations;
    uint64_t stale_blocked;
    uint64_t disp_native;
    uint64_t disp_interp;
};

// Writes psx_last_run_report.json in the current directory. reason may be
// null. Safe to call from a signal handler; a call made while another report
// is being written returns without writing.
void psx_crash_trace_dump(const char* reason);
// First call: remember the message ("(fatal)" when null), write the run
// report and the freeze dump. Then end the process with status 1 through
// exit(), so that its handlers run (a memory card whose file refused a save
// gets its last write there); an exit that has not finished after
// kPsxFatalExitGraceSeconds (a handler or stdio's last flush waiting for a
// lock another thread holds for good) is cut short with _exit(1), after the
// note kPsxFatalExitCutNote (the grace and the reason) on standard error.
[[noreturn]] void psx_fatal_halt(const char* message);
enum : uint32_t { kPsxFatalExitGraceSeconds = 5 };
extern const char kPsxFatalExitCutNote[];
// SIGSEGV/SIGABRT: report "signal_<n>", freeze dump, then die of the signal.
void psx_signal_handler(int sig);
// SIGINT/SIGTERM/SIGUSR1: end with status 0, leaving the exit's run report.
void psx_soft_exit_handler(int sig);
// Registered with atexit: the run report with reason "atexit" unless a fatal
// reason exists.
void psx_atexit_handler(void);
// The freeze dump psx_freeze_dump_<backend>_<seconds>.json, at most once per
// process; a concurrent or later call returns at once.
void freeze_heartbeat_fatal_dump(const char* reason);
// Forgets that the run ended: no fatal reason, no freeze dump written, no
// halt under way. For a process that runs one machine after another.
void psx_crash_report_reset(void);

// printf-like formatting that takes no lock and allocates nothing, for text
// that a report may build inside a signal handler. Understands %%, %c, %s,
// %d, %i, %u, %x, %X with the l, ll and z size prefixes, a zero flag and a
// width. Returns the length the whole text has; buf (when size > 0) is always
// NUL-terminated.
int psx_report_vformat(char* buf, size_t size, const char* fmt, va_list ap);
int psx_report_format(char* buf, size_t size, const char* fmt, ...) __attribute__((format(printf, 3, 4)));

// ---- what the reports read from other areas (each owner defines these) ----
// Everything here is read from a signal handler: plain loads of counters and
// records, and text helpers that format with psx_report_format.

// Exception delivery and the native call contract.
extern uint64_t total_checks;
extern uint64_t exception_entries_total;
extern uint64_t exception_reentry_blocks;
extern uint64_t g_psx_bail_anomaly;
extern uint64_t g_psx_bail_first;
extern uint64_t g_psx_bail_resolved;

// Dirty-RAM dispatch: depth, counters, the interpreter's last refusal, the
// latest dirty-block record and the fixed-site counters.
extern int g_psx_dispatch_depth;
extern uint64_t g_dirty_ram_blocks_run;
extern uint64_t g_dirty_ram_insns_run;
extern uint64_t g_dirty_pump_max_gap_insns;
extern uint64_t g_dirty_pump_count;
extern uint64_t g_dirty_ram_unsupported_midblock;
extern uint32_t g_dirty_ram_last_unsupported_pc;
extern uint32_t g_dirty_ram_last_unsupported_insn;
extern uint32_t g_dirty_ram_last_unsupported_entry;
extern uint32_t g_dirty_ram_last_unsupported_entry_ra;
extern uint32_t g_dirty_ram_last_unsupported_entry_sp;
extern uint32_t g_dirty_ram_last_unsupported_insns;
extern const char* g_dirty_ram_last_unsupported_reason; // null: none
extern uint64_t g_dirty_ram_block_log_seq;
extern DirtyBlockLogEntry g_dirty_ram_block_log;
struct DirtySiteCounter;
extern DirtySiteCounter g_site_dd264;       // dispatches of 0x80046264
extern DirtySiteCounter g_site_dd954;       // dispatches of 0x8001A954
extern DirtySiteCounter g_site_reentry954;  // interpreter re-entries at 0x8001A954
// One whole report member line for a site counter ("  \"name\": {...},\n").
int site_json(char* buf, int size, const char* name, const DirtySiteCounter* counter);
// The cross-call probe as one JSON object; 0 when there is nothing to show.
int dirty_ram_xprobe_json(char* buf, int size);

// Unknown dispatch targets: running count and ring read-back (index & 0xFFFF).
extern uint64_t s_unknown_seq;
void crash_trace_unknown_get(CrashTraceUnknownRecord* out, uint64_t index);

// The overlay loader.
void overlay_loader_report_counters(OverlayLoaderReportCounters* out);

} // extern "C"
