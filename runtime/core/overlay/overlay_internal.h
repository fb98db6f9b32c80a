// The overlay area's tables and the helpers its files share: the cache index
// and lazy manifest index (overlay_cache.cpp), the candidates with their
// exact and range indexes (overlay_loader.cpp), the dispatcher's caches and
// rings (overlay_dispatch.cpp), the shadow comparison's run state
// (shadow_compare.cpp) and the capture's writer (overlay_capture.cpp). All
// tables are fixed-size statics: nothing here allocates but manifest arrays,
// pair copies and capture snapshots. Internal to the overlay area and its
// tests, benchmark and fuzz target.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "runtime/core/cpu_state.h"
#include "runtime/core/overlay/overlay.h"

enum : uint32_t {
    kOvlPathBytes = 768u,
    kOvlCacheIndexCap = 4096u,
    kOvlMaxRanges = 16u,
    kOvlLazyCap = 65536u,
    kOvlLazyBuckets = 65536u,
    kOvlLazyLinkCap = 524288u,
    kOvlCandCap = 32768u,
    kOvlIdxSlots = 65536u,
    kOvlRangeLinkCap = 262144u,
    kOvlLoadedCap = 4096u,
    kOvlPairCap = 4096u,
    kOvlRangeCacheSlots = 16384u,
    kOvlNringSize = 16384u,
    kOvlHotSize = 256u,
    kOvlFpRingSize = 65536u,
    kOvlActiveStackMax = 64u,
    kOvlNativeBlockMax = 64u,
    kOvlCheckedMax = 256u,
    kOvlRamPages = 512u,
    kOvlRamEnd = 0x200000u,
    kOvlStaticTextStart = 0x10000u,
    kOvlCodegenVersion = 10u,
    kOvlRuntimeBuildTag = 0xC5974900u,
    kOvlFlavour = 0u,
    kOvlBucketHashMul = 31153u,
    kOvlManifestInitialCap = 1024u,
    kOvlShadowDivCap = 512u,
    kOvlShadowDivPerEntry = 16u,
    kOvlShadowRedirectMax = 8192u,
};

// Backend kind bytes: a higher kind wins wherever two shards cover one entry.
enum : uint8_t {
    kOvlKindOther = 0,
    kOvlKindTcc = 1,
    kOvlKindGcc = 2,
};

// Candidate and lazy-entry states.
enum : int32_t {
    kOvlValid = 0,
    kOvlStale = 1,       // code changed or not loaded yet
    kOvlBlacklisted = 2, // final
};
enum : uint8_t { kOvlLazyUnchecked = 255 };

struct OverlayCacheEntry {
    uint32_t region; // first hex group of the file name
    int64_t mtime;
    int32_t nfuncs;   // functions in the manifest (0 when it did not parse)
    int32_t nindexed; // of those, in the lazy index
    uint8_t kind;
    uint8_t manifest_ok;
    uint8_t load_failed; // never retried
    int32_t resident;
    int32_t suppressed; // the candidate table had no room for it
    char path[kOvlPathBytes];
};

struct OverlayManifestFunction {
    uint32_t entry; // KSEG0
    uint32_t crc;
    uint32_t valid;
    uint32_t starts[kOvlMaxRanges]; // as written
    uint32_t lengths[kOvlMaxRanges];
    int32_t nranges;
};

struct LazyManifestEntry {
    int32_t bundle; // its OverlayCacheEntry
    OverlayManifestFunction fn;
    int32_t sum;   // page-generation sum at the last check
    uint8_t state; // kOvlLazyUnchecked, kOvlValid, kOvlStale
    int32_t next_in_bucket;
    int32_t next_in_bundle;
};

struct OverlayLink {
    int32_t item;
    int32_t next;
};

struct OverlayCandidate {
    uint32_t entry; // physical
    void (*fn)(CPUState* ctx);
    uint32_t starts[kOvlMaxRanges]; // physical
    uint32_t lengths[kOvlMaxRanges];
    int32_t nranges;
    uint32_t crc;
    int32_t gensum;
    int32_t state;
    int32_t owner; // index into s_dll_flush
    uint8_t kind;
    int32_t next; // next candidate of the same entry, -1 at the end
    int32_t shadow_passes;
    int32_t no_native;
    uint8_t gensum_valid; // 0: the next check recomputes the CRC
};

struct OverlayIndexSlot {
    uint32_t key; // physical entry; 0 = empty
    int32_t head;
};

struct LoadedPair {
    uint64_t pair_id;
    OverlayManifestFunction* fns; // private copy
    int32_t count;
    int32_t kind;
    int32_t header;
};

struct OverlayRangePcCache {
    uint32_t pc;
    uint32_t generation;
    int32_t cand;
};

struct NativeCallRecord {
    uint32_t pc;
    uint32_t crc;
    uint32_t frame;
    uint64_t seq;
    uint32_t done;
};

struct NativeHotRecord {
    uint32_t entry;
    uint64_t calls;
};

struct FingerprintRecord {
    uint64_t seq;
    uint64_t cycle;
    uint32_t pc; // physical
    uint32_t crc_before;
    uint32_t crc_after;
    uint32_t kind;
    uint32_t before[34]; // r0-r31, HI, LO
    uint32_t after[34];
};

struct ShadowDivergenceRecord {
    uint64_t run;
    uint32_t entry;
    uint32_t kind;
    uint32_t index;
    uint64_t native_cycles;
    uint64_t interp_cycles;
    uint32_t trace_len;
    uint32_t trace_pos;
    uint32_t replay_kind;
    uint32_t replay_pc;
    uint32_t replay_addr;
    uint32_t replay_exp;
    uint32_t replay_act;
    uint32_t index2;
    uint32_t native_value;
    uint32_t interp_value;
    uint32_t hi_differs;
    uint32_t lo_differs;
    uint64_t reserved0; // -1
    uint64_t reserved1; // 0
};

// Shadow difference kinds, in comparison order.
enum : uint32_t {
    kShadowDiffPc = 1,
    kShadowDiffGpr = 2,
    kShadowDiffHi = 3,
    kShadowDiffLo = 4,
    kShadowDiffCop0 = 5,
    kShadowDiffGteData = 6,
    kShadowDiffGteCtrl = 7,
    kShadowDiffMuldivBusy = 8,
    kShadowDiffGteBusy = 9,
    kShadowDiffLoadDelay = 10,
    kShadowDiffInterlockReg = 11,
    kShadowDiffInterlockLast = 12,
    kShadowDiffPendingLoadReg = 13,
    kShadowDiffLastWord = 14,
    kShadowDiffCycles = 15,
    kShadowDiffReplay = 16,
    kShadowDiffSchedulerSwitch = 18,
};

// One matching shard file as the directory scan reports it.
struct OverlayPosixCacheFile {
    char name[40];
    char path[kOvlPathBytes];
    uint32_t region;
    uint32_t second;
    int64_t mtime;
};
typedef int (*OverlayScanCallback)(const OverlayPosixCacheFile* file, void* context);

extern "C" {

// ---- cache and manifests (overlay_cache.cpp) ----
int parse_hex8(const char* text, uint32_t* out);
int psx_overlay_cache_name_parse(const char* name, uint32_t* region_out, uint32_t* second_out);
int psx_overlay_posix_scan_cache_dir(const char* dir, OverlayScanCallback callback, void* context);
int psx_overlay_posix_find_other_cache_tag(const char* parent, const char* own_tag, char* out, size_t out_size);
OverlayManifestFunction* parse_manifest(const char* path, int* count_out, uint64_t* pair_id_out, int* has_pair_out,
                                        int* header_out);
int man_structurally_valid(const OverlayManifestFunction* fn);

} // extern "C"

void loader_log(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Formats "<root>/<game>/<backend>/<platform>/<tag>" (the tag alone when
// tag_only) into out; false when it does not fit.
bool ovl_backend_dir(char* out, size_t size, const char* backend, bool tag_only);
void scan_cache_dir(void);
int add_posix_cache_file(const OverlayPosixCacheFile* file, void* context);
int cache_path_is_bios_resident(const char* shard_path);
void abi_preflight_sweep(const char* dir);
// The preflight of one shard file (the scan callback); context: SweepCounters.
struct SweepCounters {
    int rejected;
    int kept;
};
int posix_abi_sweep_file(const OverlayPosixCacheFile* file, void* context);
// False, with the reason in why, when path is a 64-bit ELF file whose program
// headers or segments reach past its end (a shard cut short by an interrupted
// publication): dlopen would fault mapping it. Anything else is dlopen's to
// judge.
bool ovl_shard_image_complete(const char* path, char* why, size_t why_size);
// The side file of a shard path with ".so" replaced by suffix; false when
// the path does not end in ".so" or the result does not fit.
bool ovl_side_file(const char* shard_path, const char* suffix, char* out, size_t size);
// Index of the cache entry with this path, or -1.
int ovl_cache_find(const char* path);
void ovl_cache_reset(void);
// Page-generation sum and CRC-32 of ranges (starts taken on their low 29 bits).
int32_t ovl_ranges_gensum(const uint32_t* starts, const uint32_t* lengths, int n);
uint32_t ovl_ranges_crc(const uint32_t* starts, const uint32_t* lengths, int n);
inline uint32_t ovl_lazy_bucket(uint32_t entry)
{
    return (entry * kOvlBucketHashMul) & 0xFFFFu;
}

extern char s_cache_dir[512];
extern char s_game_id[64];
extern uint32_t s_config_hash;
extern char s_last_msg[kOverlayLastMessageBytes];
extern char s_backend_msg[kOverlayLastMessageBytes];
extern OverlayCacheEntry s_cache_idx[kOvlCacheIndexCap];
extern int s_cache_idx_count;
extern LazyManifestEntry s_lazy_man[kOvlLazyCap];
extern int s_lazy_man_n;
extern int32_t s_lazy_entry_head[kOvlLazyBuckets];
extern int32_t s_lazy_entry_tail[kOvlLazyBuckets];
extern int32_t s_lazy_bundle_head[kOvlCacheIndexCap];
extern int32_t s_lazy_page_head[kOvlRamPages];
extern int32_t s_lazy_page_tail[kOvlRamPages];
extern OverlayLink s_lazy_range_links[kOvlLazyLinkCap];
extern int s_lazy_range_link_n;
extern int s_lazy_man_overflow;

// ---- loading and the services table (overlay_loader.cpp) ----
extern "C" void* psx_overlay_posix_library_entry(void* library, uint32_t entry);
int load_one_dll(const char* path);
int loaded_pair_find(int kind, int header, uint64_t pair_id, const OverlayManifestFunction* fns, int count);
void loaded_pair_commit(int kind, int header, uint64_t pair_id, const OverlayManifestFunction* fns, int count);
void load_bios_resident_shards(void);
int ranges_delay_slots_hashed(const uint32_t* starts, const uint32_t* lengths, int count);
// The loader's switches back to unread (part of overlay_loader_reset).
void ovl_loader_tables_reset(void);

extern OverlayCallbacks s_callbacks;
extern OverlayCandidate s_cand[kOvlCandCap];
extern int s_cand_n;
extern OverlayIndexSlot s_idx[kOvlIdxSlots];
extern int32_t s_range_page_head[kOvlRamPages];
extern int32_t s_range_page_tail[kOvlRamPages];
extern OverlayLink s_range_links[kOvlRangeLinkCap];
extern int s_range_link_n;
extern int s_range_index_overflow;
extern uint32_t s_range_candidate_generation;
extern char s_loaded_paths[kOvlLoadedCap][kOvlPathBytes];
extern int s_nloaded_paths;
extern void (*s_dll_flush[kOvlLoadedCap])(void);
extern int s_ndlls;
extern LoadedPair s_loaded_pairs[kOvlPairCap];
extern int s_loaded_pair_n;
extern uint64_t s_cand_overflow;
extern int s_capacity_warm_dropped;
extern uint64_t s_pair_aliases;
extern uint64_t s_bad_entry_count;
extern char s_dir_buf[1024];
extern int s_native_exec;
extern int s_native_hot_enabled;
extern uint32_t s_native_block[kOvlNativeBlockMax];
extern int s_native_block_n;
extern int s_suppress_irq;
extern uint32_t s_irq_ratelimit;
extern uint32_t s_irq_callcount;
extern uint64_t s_irq_suppressed;
extern uint32_t s_irq_budget_cycles;
extern uint64_t s_irq_last_check_cycle;
extern int s_irq_suppress_cdrom_only;
extern int s_irq_defer_cdrom;
extern int s_irq_post_dispatch_pump;
extern int s_diff_mode;
extern uint32_t s_diff_addr;

// ---- dispatch and verification (overlay_dispatch.cpp) ----
// The verification rule every site uses: 1 when c may run (state 0 after it).
bool ovl_cand_verify(int c);
int try_load_region(uint32_t phys);
int overlay_find_by_range(uint32_t phys);
int range_candidate_matches(int c, uint32_t pc);
int lazy_man_matches(int lazy);
int cand_selected_for_diff(int c);
// Calls candidate c's function under the flush protocol (g_exec_phase 2,
// the owner's flush installed, the previous hook flushed before and after).
void ovl_call_shard_fn(int c, CPUState* ctx);
// The dispatcher's caches, rings and counters back to power-on.
void ovl_dispatch_reset(void);

extern OverlayRangePcCache s_range_pc_cache[kOvlRangeCacheSlots];
extern uint32_t s_checked[kOvlCheckedMax];
extern int s_last_file_found;
extern int32_t s_active_stack[kOvlActiveStackMax];
extern int s_active_depth;
extern NativeCallRecord s_nring[kOvlNringSize];
extern uint64_t s_nring_seq;
extern uint32_t s_nring_pos;
extern NativeHotRecord s_native_hot[kOvlHotSize];
extern FingerprintRecord s_fp[kOvlFpRingSize];
extern uint64_t s_fp_seq;
extern uint64_t s_disp_native;
extern uint64_t s_disp_interp;
extern uint64_t s_native_calls_total;
extern uint64_t s_would_run_native;
extern uint64_t s_native_block_hits;
extern uint64_t s_gen_fastpath;
extern uint32_t s_rehashes;
extern uint32_t s_rehash_miss;
extern uint32_t s_revalidations;
extern uint32_t s_invalidations;
extern uint64_t s_stale_blocked;
extern uint32_t s_selfmod;
extern uint64_t s_diffgate_interp;
extern uint32_t s_last_crc;
extern uint64_t s_loads;
extern uint64_t s_ci_skip_unit;
extern uint64_t s_ci_skip_supp;
extern uint64_t s_ci_skip_none;
extern uint64_t s_ci_skip_sr;
extern uint64_t s_ci_skip_deliv;
extern uint64_t s_ci_enter;
extern uint32_t s_selfmod_last_pc;
extern uint32_t s_selfmod_last_addr;
extern uint32_t s_selfmod_last_size;

// ---- shadow comparison (shadow_compare.cpp) ----
// The comparison run for candidate c at pc: 1 when the interpreted half ran
// (its result stands), 0 when the interpreter did not take the code and the
// caller must run it.
int shadow_run(CPUState* ctx, int c, uint32_t pc);
void ovl_shadow_reset(void);

extern int s_shadow_saved_supp;
extern int s_shadow_saved_native_exec;
extern uint64_t s_shadow_calls;
extern uint64_t s_shadow_skipped_dev;
extern uint64_t s_shadow_divs;
extern uint64_t s_shadow_escapes;
extern uint64_t s_shadow_escapes_native;
extern uint8_t s_detail_captured;
extern uint32_t s_detail_addr;
extern uint32_t s_detail_nat_gpr[32];
extern uint32_t s_detail_int_gpr[32];
extern uint32_t s_detail_nat_hi, s_detail_int_hi, s_detail_nat_lo, s_detail_int_lo;
extern ShadowDivergenceRecord s_sdiv[kOvlShadowDivCap];
extern int s_sdiv_n;


// ---- capture (overlay_capture.cpp) ----
enum : uint32_t {
    kCaptureQueueMax = 4u,       // queued snapshots (2.2 MiB each) before the oldest is dropped
    kCaptureFailStop = 8u,       // consecutive failed commits that stop capturing
    kCapturePageWords = 16u,     // one bit per RAM page
};

// What the writer waits with between retries; tests replace it.
struct OverlayCaptureServices {
    void (*sleep_ms)(uint32_t ms);
};
extern OverlayCaptureServices g_capture_services;

void capture_executed_pages(uint32_t* set, uint32_t words, const uint32_t* executed, uint32_t start, uint32_t end,
                            int margin);
// A growing text buffer (malloc'd; the owner frees data). Capture code keeps
// clear of std::string so that its unit is linked only where capture is used.
struct CaptureText {
    char* data = nullptr;
    size_t len = 0;
    size_t cap = 0;
    bool failed = false; // an allocation failed: the text is incomplete
};
// Whole-file replacement through the configuration's atomic writer
// (overlay_capture_files.cpp).
bool ovl_write_file_atomic(const char* path, const char* data, size_t size);
// A stream reading path when it is a regular file (symbolic links followed),
// else null without waiting: a FIFO or device counts as absent
// (overlay_capture_files.cpp).
FILE* ovl_open_regular_file(const char* path);
// The capture JSON of the page set, as written to every file.
CaptureText capture_json(uint32_t words, const uint32_t* pages, const uint32_t* dispatch, const uint32_t* executed,
                         const uint8_t* ram_copy);
uint64_t capture_content_hash(const void* data, size_t size);
// Commits a capture: the immutable copy, the latest file (never replaced by
// an older sequence) and the history step. The content hash, or 0.
uint64_t write_and_commit_snapshot(uint32_t words, const uint32_t* pages, const uint32_t* dispatch,
                                   const uint32_t* executed, const uint8_t* ram_copy, const char* reason,
                                   uint64_t sequence);
int overlay_capture_armed(void);
int overlay_capture_stopped(void);
uint32_t overlay_capture_queue_depth(void);
uint32_t overlay_capture_queue_high_water(void);
uint64_t overlay_capture_dropped(void);
