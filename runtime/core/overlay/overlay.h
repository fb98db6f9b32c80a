// The overlay area's boundary: the shard cache on disk and its manifests,
// the loading of compiled shards with the runtime services table they all
// receive, the dispatcher that runs a verified shard function in place of
// interpreted overlay code, the shadow comparison of a shard against the
// interpreter, and the capture of executed overlay code for the offline
// compiler (outside this system) with its writer thread. Shards are shared
// libraries that the user's own toolchain published into the cache; the
// loader refuses any whose ABI or manifest pairing does not check out, and a
// shard function only runs after the guest code it was compiled from has been
// found unchanged in RAM. Everything that fails falls back to the
// interpreter. The internal tables are in overlay_internal.h.
#pragma once

#include <cstdint>

#include "runtime/core/cpu_state.h"

extern "C" {

enum : uint32_t {
    kOverlayAbiVersion = 21u,       // what overlay_abi must answer
    kOverlayCallbackSlots = 43u,
    kOverlayShadowPassLimit = 32u,  // agreeing comparisons before a shard is trusted
    kOverlayLazyMissSlots = 16384u,
    kOverlayLastMessageBytes = 256u,
};

// The platform tag of the cache folders this runtime reads.
extern const char kOverlayPlatformTag[]; // "linux-x64"

struct PgxpHooksTable; // precise geometry's hook table (slot 42)

// The runtime services table every shard receives through overlay_init. The
// slot order is part of the shard ABI: never reorder, only append with a new
// ABI version.
struct OverlayCallbacks {
    int (*dispatch_call)(CPUState* ctx, uint32_t target, uint32_t return_pc);        // 0
    void (*check_interrupts)(CPUState* ctx);                                         // 1
    void (*check_interrupts_at)(CPUState* ctx, uint32_t resume_pc);                  // 2
    void (*advance_cycles)(uint32_t cycles);                                         // 3
    void (*gte_execute)(CPUState* ctx, uint32_t command);                            // 4
    int (*syscall)(CPUState* ctx);                                                   // 5
    void (*unknown_dispatch)(CPUState* ctx, uint32_t target, uint32_t physical);     // 6
    void* reserved7;                                                                 // 7 (null)
    void (*restore_state_escape)(void);                                              // 8
    int* call_bail;                                                                  // 9
    uint64_t* bail_first;                                                            // 10
    uint64_t* bail_resolved;                                                         // 11
    int (*ws_backdrop_x)(int x);                                                     // 12
    int (*ws_x_margin)(void);                                                        // 13
    void (*ws_sprite_tag)(CPUState* ctx);                                            // 14
    int (*ws_backdrop_value)(int value, int side, int tag);                          // 15
    void (*native_bad_entry)(void);                                                  // 16
    uint32_t (*load_word_slow)(CPUState* ctx, uint32_t address, uint32_t dst, uint32_t src_mask); // 17
    uint16_t (*load_half_slow)(CPUState* ctx, uint32_t address, uint32_t dst, uint32_t src_mask); // 18
    uint8_t (*load_byte)(CPUState* ctx, uint32_t address, uint32_t dst, uint32_t src_mask);       // 19
    uint32_t (*lwc2_read)(CPUState* ctx, uint32_t address);                         // 20
    void (*icache_fetch)(CPUState* ctx, uint32_t pc);                               // 21
    void (*muldiv_set)(CPUState* ctx, uint32_t latency);                            // 22
    void (*muldiv_stall)(CPUState* ctx);                                            // 23
    uint32_t (*mult_latency_s)(int32_t operand);                                    // 24
    uint32_t (*mult_latency_u)(uint32_t operand);                                   // 25
    void (*gte_stall)(CPUState* ctx);                                               // 26
    void (*gte_read)(CPUState* ctx, uint32_t target_register);                      // 27
    int (*slice_block)(CPUState* ctx, uint32_t block_pc, uint32_t budget, int force); // 28
    uint32_t (*gte_read_data)(CPUState* ctx, uint32_t reg);                         // 29
    uint32_t (*gte_read_ctrl)(CPUState* ctx, uint32_t reg);                         // 30
    void (*gte_write_data)(CPUState* ctx, uint32_t reg, uint32_t value);            // 31
    void (*gte_write_ctrl)(CPUState* ctx, uint32_t reg, uint32_t value);            // 32
    void (*rfe_mark_escape)(void);                                                  // 33
    int (*ws_player_x_bound)(int bound);                                            // 34
    void (*gte_precision_store_word)(uint32_t address, uint32_t reg);               // 35
    int (*ws_depth_bound)(int bound);                                               // 36
    int (*ws_plane_nx)(int value);                                                  // 37
    int (*ws_xclip_bound)(int bound);                                               // 38
    int (*ws_cull_keep_result)(int plain, int configured);                          // 39
    int (*ws_aspect_cone_result)(uint32_t pc, int plain, uint32_t object, int x, int z, int y); // 40
    int (*ws_angle_widen)(int angle);                                               // 41
    const PgxpHooksTable* pgxp_hooks;                                               // 42
};
static_assert(sizeof(OverlayCallbacks) == kOverlayCallbackSlots * sizeof(void*),
              "the services table is 43 pointer-sized slots");

// ---- loader ----

// Once, before guest code runs (the overlay set-up worker): scans the cache
// under <root>/<game>/{gcc,tcc}/linux-x64/<tag>, runs the ABI preflight, loads
// the BIOS-resident shards and reads the loader's switches.
void overlay_loader_init(const char* cache_root, const char* game_id, uint32_t config_digest);
// Back to the state before overlay_loader_init: inactive, every table empty,
// every library closed, switches unread. For a new run of the machine (tests).
void overlay_loader_reset(void);
// The loader's last message (each message replaces the previous one; nothing
// is printed).
const char* overlay_loader_last_message(void);

// 1 when native code ran for pc (the context reflects it), 0 when the caller
// must interpret.
int overlay_loader_dispatch(CPUState* ctx, uint32_t pc);
// The interpreter's JAL/JALR path: 1 when a shard function ran for target.
int overlay_loader_call_native(CPUState* ctx, uint32_t target);
// The bus, on every store into a watched page: blacklists a running
// candidate whose code the store hits. Returns the active depth.
int overlay_loader_active_write_check(uint32_t phys, uint32_t size);
// A non-local jump leaves guest code: flush a running shard's cycles and end
// a shadow run begun at or after epoch.
void overlay_loader_shadow_escape_fixup(uint64_t epoch);
// A non-local jump to the run loop abandoned every native call on the host
// stack: no candidate counts as running any more, a shadow run it left is
// ended with its switches put back, and a CD-ROM interrupt a shard check held
// back is pending again. Called where the run loop's jump buffer returns (the
// game host's duty, game_host.h).
void overlay_loader_unwind_native_calls(void);
// The same before the jump that resumes a loaded state
// (psx_scheduler_resume_at): the clock, cache tags and interrupt flags that a
// shadow run or a shard check would put back are the loaded ones now and stay.
void overlay_loader_unwind_after_state_load(void);
// The native calls on the host stack at one moment, for a jump buffer set
// there: a jump back to it abandons the calls made since, and restoring the
// mark takes exactly those out of the bookkeeping (exception delivery).
struct OverlayNativeMark {
    int active_depth;
    uint32_t inprogress;
    uint32_t unit_depth;
    void (*flush)(void);
};
OverlayNativeMark overlay_loader_native_mark(void);
void overlay_loader_unwind_native_calls_to(const OverlayNativeMark* mark);
// A switch of host fibers: suspend takes the native calls of the fiber that
// switches away out of the bookkeeping (the fiber switched to runs in none of
// them) and returns them; resume hands them back when that fiber runs again.
// The running-candidate list is one for all fibers and stays as it is.
OverlayNativeMark overlay_loader_native_calls_suspend(void);
void overlay_loader_native_calls_resume(const OverlayNativeMark* mark);
// After RAM was restored wholesale: every candidate is checked by CRC before
// its next call.
void overlay_candidates_invalidate_gensums(void);
// 1 when pc's physical address is in the native block list.
int overlay_native_blocked(uint32_t pc);
// Appends a fingerprint record of a run from pc (registers before: r0-r31,
// HI, LO); returns the CRC of the registers after.
uint32_t overlay_fp_log(uint32_t pc, const uint32_t* regs_before, CPUState* ctx, uint32_t kind);

// Services table slots 0-2 and 16.
int overlay_dispatch_call_probed(CPUState* ctx, uint32_t target, uint32_t return_pc);
void overlay_ci_wrapper(CPUState* ctx);
void overlay_ci_at_wrapper(CPUState* ctx, uint32_t resume_pc);
void psx_native_bad_entry(void);

// The compile backend for the set-up worker's compile command: 1 gcc, 3 tcc.
int overlay_backend_resolve(const char* configured, int toolchain_available);
// 1 when gcc, cc or clang is on PATH (decided once per process).
int autocompile_toolchain_available(void);

// ---- loader state other areas read ----
extern int s_active;                          // the loader is initialised
extern uint32_t s_exact_entry_bitmap[16384];  // one bit per RAM word: a shard entry
extern uint32_t s_native_inprogress;          // entry of the shard function running, 0 = none
// Proof that nothing changed since the last miss at pc: the four words all
// match the current generations.
struct OverlayLazyMiss {
    uint32_t pc;          // physical
    uint32_t dirty_gen;   // g_dirty_ram_code_gen
    uint32_t watched_gen; // s_lazy_watched_code_gen
    uint32_t loader_gen;  // s_lazy_loader_gen
};
extern OverlayLazyMiss s_lazy_miss_cache[kOverlayLazyMissSlots];
extern uint32_t s_lazy_loader_gen;   // advanced by every load that registered something
extern uint32_t s_nchecked;          // region bases tried (state loads reset it)
extern int s_load_freeze;            // no shard is loaded while set
extern uint32_t s_valid_count;       // candidates in state 0
extern uint32_t g_text_diverged_pages;
extern void (*g_overlay_flush_pending_cycles)(void); // the running shard's flush, or null
extern uint32_t g_call_unit_depth;   // nonzero while the interpreter's call path runs a shard
extern int g_native_bad_entry;
extern int g_psx_cps_mode;           // resume-inside-function calls (the compiler's option)

// ---- shadow comparison ----
extern uint8_t s_in_shadow;             // a shadow run is active
extern uint64_t s_shadow_epoch;         // g_exc_setjmp_epoch when it began
extern void* s_shadow_cand;             // the candidate while its native half runs
extern uint8_t s_shadow_scheduler_bail; // a thread switch was asked for in the native half
extern int s_cycle_replay_active;       // the native half's rewound clock runs
extern int s_icache_shadow_state;       // 0 none, 1 entry saved, 2 native half on the entry state
// Ends a run that a non-local jump left.
void shadow_escape_cleanup(void);

// ---- capture ----

// DMA, before and after a CD-ROM transfer overwrites [address, address + length).
void overlay_capture_before_dma(uint32_t address, uint32_t length);
void overlay_capture_on_dma(uint32_t destination, uint32_t length, const uint8_t* source);
// The set-up worker's part: the capture file (at most 767 bytes; 0 when
// longer), the commit lock and the writer; capture is enabled from here on.
int overlay_capture_set_store(const char* path);
void overlay_capture_configure_history(int enabled, const char* persist_dir, const char* game_id);
// 1 when the writer thread runs (started on the first call).
int preserve_writer_start(void);
// Blocks until every queued snapshot is committed or dropped.
void overlay_capture_drain(void);
// Stops the writer (after it drained the queue) and puts capture back to
// disabled with no store (a new run; tests).
void overlay_capture_reset(void);

} // extern "C"
