// The netplay session's insides, shared by its source files and its tests:
// the statics the session step, the reconciliation and the rollback pump
// share (one list, so that definition and reset cannot drift apart), the
// input-contract decision with its configuration and callbacks, the
// scheduler's time sync, and the steps of the session pump. Everything runs
// on the emulation thread and takes no lock. Internal to the state area and
// its tests.
#pragma once

#include <cstddef>
#include <cstdint>

#include "state/state.h"

struct ONetSignal;

namespace state_netplay {

enum : uint32_t {
    kNpNone = 0xFFFFFFFFu,      // "none" for ticks and log-once keys
    kNpCardBytes = 131072,      // one raw memory-card image
    kNpCardBlobBytes = 262148,  // flags, then both cards
    kNpLoadTag = 0x4C4F4144u,   // "LOAD": the ready probe's hash word
    kNpMaxSlotIndex = 11,       // savestate slots 0..11
};

// The statics shared across the netplay files: type, name, value at start
// (and after netplay_reset).
#define NP_SHARED_STATICS(X)                                                                                   \
    /* core-divergence fork recovery */                                                                        \
    X(uint32_t, s_fork_tick, kNpNone)                                                                          \
    X(uint32_t, s_fork_first_sim, 0)                                                                           \
    X(uint32_t, s_fork_last_attempt_sim, 0)                                                                    \
    X(uint8_t, s_core_diverge_logged, 0)                                                                       \
    /* the earliest fork the host saw that the digests never agreed past, and */                               \
    /* the frame since which the window no longer shows it */                                                  \
    X(uint32_t, s_unhealed_fork, kNpNone)                                                                      \
    X(uint32_t, s_fork_unseen_sim, kNpNone)                                                                    \
    /* the deferred rewind of a promote-only step */                                                           \
    X(uint8_t, s_deferred_rw_valid, 0)                                                                         \
    X(uint32_t, s_deferred_rw_tick, 0)                                                                         \
    X(int32_t, s_deferred_rw_slot, -1)                                                                         \
    X(uint8_t, s_deferred_rw_logged, 0)                                                                        \
    /* the peer's tick-0 digest */                                                                             \
    X(uint32_t, g_boot_dig0_peer_core, 0)                                                                      \
    X(uint8_t, g_boot_dig0_peer_valid, 0)                                                                      \
    /* the scheduler's misprediction time sync */                                                              \
    X(int, g_ts_enabled, -1)                                                                                   \
    X(uint32_t, g_ts_mispredict_count, 0)                                                                      \
    X(uint64_t, g_ts_mispredict_age_sum, 0)                                                                    \
    X(uint32_t, g_ts_mispredict_age_max, 0)                                                                    \
    X(uint32_t, g_ts_off_until_ms, 0)                                                                          \
    X(uint32_t, g_ts_note_late_applied, 0)                                                                     \
    X(uint32_t, g_ts_note_late_suppressed_rb, 0)                                                               \
    X(uint32_t, g_ts_note_late_suppressed_off, 0)                                                              \
    X(uint32_t, g_ts_debt_added_ms, 0)                                                                         \
    /* switches read once: -1 until read */                                                                    \
    X(int, s_real_delay_mode, -1)                                                                              \
    X(int, s_hc_silent, -1)                                                                                    \
    X(int, s_pad_log, -1)                                                                                      \
    X(int, s_pad_trace, -1)                                                                                    \
    X(int, psx_start_consumer_enabled, -1)

#define NP_DECLARE_STATIC(type, name, init) extern type name;
NP_SHARED_STATICS(NP_DECLARE_STATIC)
#undef NP_DECLARE_STATIC

// Every netplay static back to its value at start: g_np (its session
// serial kept), the shared statics, the diagnostics log (its file closed),
// the switches of the start-up record, the pad-continuity state and the
// scheduler binding. The session itself is the caller's to stop first.
void netplay_reset(void);
// The parts of that reset each file owns.
void netplay_switches_reset(void);
void netplay_diag_reset(void);
void netplay_reconcile_reset(void);
void netplay_pump_reset(void);
void netplay_rb_pump_reset(void);

// The switch is on only when its value is exactly "1"; read once into
// *cache, printing banner to standard error the first time it reads on.
int np_switch_exactly_one(int* cache, const char* name, const char* banner);
// PSX_START_CONSUMER (with its banner).
int np_start_consumer_on(void);

// ---- input contract (netplay_reconcile.cpp) ----

// The fixed values of the stick decision.
struct OnetInputContractConfig {
    int32_t small_zone;  // a stick within it counts as centred
    int32_t unused_a;
    int32_t tight_delta; // axis difference accepted for an unpredicted completed row
    int32_t loose_delta; // axis difference accepted for a completed row
    int32_t live_zone;   // beyond it a stick counts as pushed (completed rows)
    int32_t intent_zone; // below it an axis has no direction for the same-intent test
    int32_t unused_b;
    int32_t sign_zone;   // below it x directions need not agree (uncompleted rows)
    int32_t near_delta;  // largest axis difference of an uncompleted row
    int32_t dash_gate;   // x offset of the dash gate
    int32_t dash_value;  // an offset of +-this is never replaced
};
extern const OnetInputContractConfig kNpContractConfig;

// Six optional callbacks, each given the context: same-row veto,
// equal-buttons accept, delta accept (|dx|, |dy|, the tight delta, the
// predicted row's flag), veto, promote gate and uncompleted accept.
struct OnetInputContractCallbacks {
    void* ctx;
    bool (*same_row_veto)(void* ctx, const RbInputRow* predicted, const RbInputRow* wire);
    bool (*equal_buttons_accept)(void* ctx, const RbInputRow* predicted, const RbInputRow* wire);
    bool (*delta_accept)(void* ctx, uint32_t dx, uint32_t dy, int32_t tight, uint8_t predicted);
    bool (*veto)(void* ctx, const RbInputRow* predicted, const RbInputRow* wire);
    bool (*promote_gate)(void* ctx);
    bool (*uncompleted_accept)(void* ctx, const RbInputRow* predicted, const RbInputRow* wire);
};

struct OnetStickDecision {
    uint8_t result; // 2..9: the prediction may stand for the wire input
    uint64_t value; // the larger axis difference
};

OnetStickDecision onet_input_contract_stick_replace_decide(const RbInputRow* predicted, const RbInputRow* wire,
                                                           bool completed, const OnetInputContractConfig* config,
                                                           const OnetInputContractCallbacks* callbacks);
bool onet_input_contract_stick_same_analog_intent(const RbInputRow* predicted, const RbInputRow* wire,
                                                  const OnetInputContractConfig* config);
bool onet_input_contract_stick_dash_gate_disagree_x(const RbInputRow* predicted, const RbInputRow* wire,
                                                    int32_t gate);

// The promote gate's context: the window and the tick under test.
struct NpPromoteGateContext {
    const RbeHashConfirm* hc;
    uint32_t tick;
};
bool np_hash_confirm_promote_gate(void* ctx);

void rbe_ih_frame_to_contract(const NetplayIhFrame* frame, RbInputRow* out);

// ---- reconciliation steps (netplay_reconcile.cpp) ----
void np_drain_peer_frame_commits(void);
void np_check_core_diverge(void);
void np_rollback_reconcile_wire(void);
void np_scrub_ahead_predicted(int slot, uint32_t from_tick, const RbInputRow* row);
// Real delay (1): the wire frame of tick t is t; zero delay (0): t + D.
int rbe_sched_real_delay_enabled(void);
void rbe_sched_note_mispredict(uint32_t age);
// The wire frame the received input of simulation tick t is kept under.
uint32_t np_wire_frame(uint32_t tick);

// ---- session step (netplay_pump.cpp, netplay_barrier.cpp) ----
void np_pump_session(void);
void np_forward_lobby_signals(void);
void np_maybe_stage_target_save(void);
void np_commit_load_sync(void);
// The barrier's steps of one session step, in their order.
void np_barrier_guest_answers(void);
void np_barrier_completed_transfers(void);
// The keyframe's share of the barrier steps (the guest's probe answer and a
// completed transfer), which an episode needs while the rest wait for Live.
void np_barrier_keyframe_steps(void);
void np_barrier_load_apply_watch(void);
void np_barrier_host_states(void);
void np_barrier_card_probe(void);
// Our state probe has its answer.
bool np_own_probe_answered(const ONetSession* s);
// Takes the peer's answer to our probe (its match) and forgets the probe; the
// inputs flow again unless a transfer runs.
bool np_consume_probe_answer(ONetSession* s);
// Size and FNV-1a of a slot file: 1, or 0 when it is missing, unreadable or empty.
int np_slot_crc(int slot, uint32_t* size, uint32_t* hash);
// The memory-card blob (size >= 262,148 bytes): 0, or -1 for a null size.
int np_build_mc_blob(uint8_t* buffer, uint32_t* size);

// Hands one signal to the session's ICE agent; set by the session start.
extern void (*g_np_push_ice_signal)(ONetIceAgent* agent, const ONetSignal* signal);

// ---- diagnostics (netplay_diag.cpp) ----
const char* np_diag_ice_nat(const char* path);
// The status-line interval in ms (PSX_NET_DIAG_HZ, read once).
uint32_t np_diag_interval_ms(void);

} // namespace state_netplay
