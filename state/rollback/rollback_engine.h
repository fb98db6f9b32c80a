// The rollback engine's insides, shared by its source files and its tests:
// the engine statics (one list, so that definition and reset cannot drift
// apart), the binding accessors, the clock and session helpers, and the
// functions the engine's files call in each other. The binding record itself
// is a file static of rollback_state.cpp; everything here reaches it through
// rb_binding(). Everything runs on the emulation thread and takes no lock.
// Internal to the state area and its tests.
#pragma once

#include <cstdint>

#include "runtime/core/cpu_state.h"
#include "state/state.h"

struct ONetSession;

namespace state_rollback {

// A seal-rows message that arrived before its episode: applied when the
// episode with its epoch opens.
struct RbStashedSealRows {
    uint32_t valid;
    uint32_t epoch;
    uint32_t seal_base;
    uint32_t target;
    uint8_t slot;
    uint32_t first_row;
    RbInputRow rows[24];
    uint16_t count;
};

// One snapshot taken during FMV activity: its tick, size and FNV-1a.
struct RbMediaCrc {
    uint32_t tick;
    uint32_t size;
    uint32_t hash;
};

enum : uint32_t {
    kRbNoTick = 0xFFFFFFFFu, // "none" for epochs, ticks and log-once keys
    kRbStashedSealEntries = 8,
    kRbMediaCrcEntries = 32,
    kRbAbortedEpochs = 8,
    kRbRttSamples = 8,
    kRbKeyframeXferOp = 3, // the state transfer and probe kind of a keyframe
    // The furthest below the live tick a load or realign may lie: the peers
    // keep 128 frames of inputs, less the lead a peer may run ahead (input
    // delay and prediction) and a margin.
    kRbInputReach = 112,
};

// The engine statics: type, name, value at start (and after rollback_reset).
// Grouped by the part of the engine that owns them; log-once keys start at
// kRbNoTick so that the first message of each kind is always printed.
#define RB_ENGINE_STATICS(X)                                                                          \
    /* binding and episode */                                                                         \
    X(ONetRbEpisode*, g_rb, nullptr)                                                                  \
    X(RbeSnapRing*, g_snaps, nullptr)                                                                 \
    X(uint32_t, g_epoch, 0)                                                                           \
    /* pending load, resume and snapshot requests */                                                  \
    X(uint8_t, g_pending_load_valid, 0)                                                               \
    X(uint32_t, g_pending_load_tick, 0)                                                               \
    X(uint8_t, g_pending_resume_valid, 0)                                                             \
    X(uint32_t, g_pending_resume_pc, 0)                                                               \
    X(uint8_t, g_pending_save_valid, 0)                                                               \
    X(uint32_t, g_pending_save_tick, 0)                                                               \
    X(uint8_t, g_episode_snap_applied, 0)                                                             \
    X(uint8_t, g_live_realign_pending, 0)                                                             \
    X(uint8_t, g_empty_span_verify_pending, 0)                                                        \
    X(uint8_t, g_needs_advance, 0)                                                                    \
    X(uint32_t, g_auth_snap_through, 0)                                                               \
    X(uint8_t, g_episode_baseline_matched, 0)                                                         \
    X(uint32_t, g_episode_load_tick, 0)                                                               \
    /* agreement watermark */                                                                         \
    X(uint8_t, g_agreed_valid, 0)                                                                     \
    X(uint32_t, g_agreed_through, 0)                                                                  \
    X(uint32_t, g_agreed_span_lo, 0)                                                                  \
    X(uint32_t, g_peer_resolved_through, 0)                                                           \
    X(uint64_t, g_peer_resolved_wait_t0_ms, 0)                                                        \
    X(uint8_t, g_peer_resolved_gate_expired, 0)                                                       \
    X(uint8_t, g_past_frontier_sticky, 0)                                                             \
    X(uint32_t, g_local_advertised_through, 0)                                                        \
    X(uint64_t, g_peer_resolved_hb_last_ms, 0)                                                        \
    /* seal, BEGIN and follow */                                                                      \
    X(uint64_t, g_seal_wait_ms, 0)                                                                    \
    X(uint64_t, g_last_seal_rexmit_ms, 0)                                                             \
    X(uint8_t, g_seal_rexmit_logged, 0)                                                               \
    X(uint8_t, g_seal_wait_logged, 0)                                                                 \
    X(uint8_t, g_seal_export_logged, 0)                                                               \
    X(uint64_t, g_last_begin_rexmit_ms, 0)                                                            \
    X(uint8_t, g_begin_rexmit_logged, 0)                                                              \
    X(uint8_t, g_stash_begin_valid, 0)                                                                \
    X(uint8_t, g_stash_begin_logged, 0)                                                               \
    X(uint32_t, g_stash_begin_epoch, 0)                                                               \
    X(uint32_t, g_stash_begin_mismatch, 0)                                                            \
    X(uint32_t, g_stash_begin_load, 0)                                                                \
    X(uint32_t, g_stash_begin_target, 0)                                                              \
    X(int32_t, g_stash_begin_slot, 0)                                                                 \
    X(uint8_t, g_stash_begin_flags, 0)                                                                \
    X(uint8_t, g_stash_seal_rows_logged, 0)                                                           \
    X(uint8_t, g_follow_nack_pending, 0)                                                              \
    X(uint32_t, g_follow_nack_epoch, 0)                                                               \
    X(uint32_t, g_follow_nack_mismatch, 0)                                                            \
    X(uint32_t, g_follow_nack_load, 0)                                                                \
    X(int32_t, g_follow_nack_slot, 0)                                                                 \
    X(uint32_t, g_follow_nack_sends, 0)                                                               \
    X(uint32_t, g_peer_nack_floor, 0)                                                                 \
    X(uint32_t, g_peer_abort_last_epoch, kRbNoTick)                                                   \
    X(uint32_t, g_abort_wire_class, 1)                                                                \
    X(uint32_t, g_abort_wire_realign_tick, 0)                                                         \
    X(uint8_t, g_abort_from_peer, 0)                                                                  \
    X(uint32_t, g_last_commit_epoch, kRbNoTick)                                                       \
    X(uint32_t, g_last_commit_tick, 0)                                                                \
    X(uint32_t, g_peer_commit_epoch, kRbNoTick)                                                       \
    X(uint32_t, g_peer_commit_tick, 0)                                                                \
    X(uint32_t, g_last_begin_mismatch, kRbNoTick)                                                     \
    X(uint8_t, g_begin_rexmit_flags, 0) /* flags of the episode's first BEGIN, repeated by its rexmit */ \
    /* baseline exchange */                                                                           \
    X(uint8_t, g_local_baseline_sent, 0)                                                              \
    X(uint32_t, g_local_baseline_digest, 0)                                                           \
    X(uint32_t, g_local_baseline_av, 0)                                                               \
    X(uint32_t, g_local_baseline_aux, 0)                                                              \
    X(uint8_t, g_local_baseline_ready_sent, 0)                                                        \
    X(uint8_t, g_peer_baseline_ok, 0)                                                                 \
    X(uint64_t, g_baseline_wait_ms, 0) /* AwaitingBaseline entered */                                 \
    X(uint64_t, g_keyframe_wait_ms, 0) /* a keyframe episode began waiting for its state */         \
    X(uint32_t, g_aborted_epoch_next, 0)                                                              \
    X(uint8_t, g_peer_baseline_ready, 0)                                                              \
    X(uint32_t, g_peer_baseline_digest, 0)                                                            \
    X(uint32_t, g_peer_baseline_av, 0)                                                                \
    X(uint32_t, g_peer_baseline_aux, 0)                                                               \
    X(uint8_t, g_baseline_rexmit_logged, 0)                                                           \
    X(uint64_t, g_baseline_handshake_ms, 0)                                                           \
    X(uint64_t, g_last_baseline_burst_ms, 0)                                                          \
    X(uint8_t, g_ready_timeout_logged, 0)                                                             \
    X(uint8_t, g_wait_peer_bl_logged, 0)                                                              \
    X(uint8_t, g_stash_bl_valid, 0)                                                                   \
    X(uint32_t, g_stash_bl_epoch, 0)                                                                  \
    X(uint32_t, g_stash_bl_load, 0)                                                                   \
    X(uint32_t, g_stash_bl_dig_m, 0)                                                                  \
    X(uint32_t, g_stash_bl_dig_a, 0)                                                                  \
    X(uint32_t, g_stash_bl_dig_b, 0)                                                                  \
    X(uint32_t, g_stash_bl_dig_c, 0)                                                                  \
    X(uint8_t, g_stash_bl_logged, 0)                                                                  \
    /* verification */                                                                                \
    X(uint8_t, g_local_post_sent, 0)                                                                  \
    X(uint8_t, g_peer_post_ok, 0)                                                                     \
    X(uint32_t, g_post_digest, 0)                                                                     \
    X(uint32_t, g_post_av, 0)                                                                         \
    X(uint32_t, g_peer_post_digest, 0)                                                                \
    X(uint32_t, g_peer_post_av, 0)                                                                    \
    X(uint32_t, g_post_target, 0)                                                                     \
    X(uint64_t, g_verify_wait_ms, 0)                                                                  \
    X(uint8_t, g_post_rexmit_logged, 0)                                                               \
    X(uint32_t, g_rb_rtt_ms, 0) /* the round-trip estimate the ready wait goes by */                  \
    X(uint32_t, g_rb_rtt_sample_next, 0)                                                              \
    /* replay */                                                                                      \
    X(uint64_t, g_replay_progress_ms, 0)                                                              \
    X(uint64_t, g_stat_replay_ticks, 0)                                                               \
    X(uint64_t, g_stat_replay_ticks_total, 0)                                                         \
    X(uint32_t, g_replay_catchup_cap, 0)                                                              \
    /* realign, cooldown and ownership chain */                                                       \
    X(uint32_t, g_rewind_cooldown_until, 0)                                                           \
    X(uint8_t, g_promote_sweep, 0)                                                                    \
    X(uint32_t, g_peer_cooldown_from, 0)        /* tick the running peer-asked cooldown began */        \
    X(uint32_t, g_peer_cooldown_quiet_until, 0) /* no peer-asked cooldown before this tick */           \
    X(uint32_t, s_cooldown_refuse_log, kRbNoTick)                                                     \
    X(uint32_t, s_nack_reach_log, kRbNoTick)                                                          \
    X(uint32_t, s_raise_repeat_log, kRbNoTick)                                                        \
    X(uint32_t, g_resync_last_sim, 0) /* the host's last state resync began at this tick */            \
    X(uint32_t, g_unplayed_guess_tick, kRbNoTick) /* lowest tick played on a wrong guess, not since */ \
    X(uint32_t, g_bl_mismatch_streak, 0)                                                              \
    X(uint32_t, g_bl_fork_cap, 0)                                                                     \
    X(uint32_t, g_fork_streak, 0)                                                                     \
    X(uint32_t, g_fork_streak_tick, 0)                                                                \
    X(uint32_t, g_resim_diverge_tick, 0)                                                              \
    X(uint32_t, g_resim_diverge_streak, 0)                                                            \
    X(uint8_t, g_ownership_chain, 0)                                                                  \
    X(uint32_t, g_ownership_chain_frontier, 0)                                                        \
    X(uint32_t, g_ownership_chain_hops, 0)                                                            \
    X(uint32_t, g_ownership_chain_origin_tip, 0)                                                      \
    X(uint8_t, g_ownership_skip_snap, 0)                                                              \
    X(uint32_t, g_chain_suppress_until_tip, 0)                                                        \
    X(uint64_t, g_chain_suppress_until_ms, 0)                                                         \
    X(uint32_t, g_episode_count, 0)                                                                   \
    X(uint32_t, g_peer_ahead_force_load, 0)                                                           \
    X(uint8_t, g_peer_ahead_light_episode, 0)                                                         \
    /* resimulation audit: the core digest of the tick just simulated */                              \
    X(uint8_t, s_resim_audit_valid, 0)                                                                \
    X(uint32_t, s_resim_audit_sim, 0)                                                                 \
    X(uint32_t, s_resim_audit_core, 0)                                                                \
    /* tip hold and tip extension */                                                                  \
    X(uint32_t, g_tip_hold_until, 0)                                                                  \
    X(uint64_t, g_tip_hold_quiet_t0_ms, 0)                                                            \
    X(uint8_t, g_tip_hold_block_quiet, 0)                                                             \
    X(uint64_t, g_tip_hold_enter_ms, 0)                                                               \
    X(uint64_t, g_post_tip_hold_holdoff_t0_ms, 0)                                                     \
    X(uint32_t, g_tip_hold_coalesce_n, 0)                                                             \
    X(uint8_t, g_tip_extend_rereplay, 0)                                                              \
    X(uint32_t, g_tip_extend_prime_tick, 0)                                                           \
    X(uint32_t, g_tip_extend_from_tick, 0)                                                            \
    X(uint8_t, g_tip_hold_rereplay_pending, 0)                                                        \
    X(uint32_t, g_tip_hold_rereplay_from, 0)                                                          \
    X(uint32_t, g_tip_hold_rereplay_mismatch, 0)                                                      \
    /* baseline pin: one image owned by the engine (g_pin_data is malloc'd) */                        \
    X(uint8_t, g_pin_valid, 0)                                                                        \
    X(uint32_t, g_pin_tick, 0)                                                                        \
    X(uint8_t*, g_pin_data, nullptr)                                                                  \
    X(uint64_t, g_pin_size, 0)                                                                        \
    /* FMV, media window and media keyframes */                                                       \
    X(uint8_t, g_was_in_fmv, 0)                                                                       \
    X(uint32_t, g_fmv_media_lo, 0)                                                                    \
    X(uint32_t, g_fmv_media_hi, 0)                                                                    \
    X(uint32_t, g_fmv_media_end_sim, 0)                                                               \
    X(uint32_t, g_fmv_settle_until, 0)                                                                \
    X(uint32_t, g_fmv_lockstep_until, 0)                                                              \
    X(uint32_t, g_fmv_core_match_streak, 0)                                                           \
    X(uint8_t, g_fmv_lockstep_released, 0)                                                            \
    X(uint32_t, g_fmv_dense_through, 0)                                                               \
    X(uint8_t, g_fmv_unmatched_desync, 0)                                                             \
    X(uint32_t, g_fmv_unmatched_desync_arm_sim, 0)                                                    \
    X(uint32_t, g_post_fmv_heal_sticky_until, 0)                                                      \
    X(uint32_t, g_post_fmv_heal_fork_tick, 0)                                                         \
    X(uint32_t, g_post_fmv_heal_loop_fork, 0)                                                         \
    X(uint32_t, g_post_fmv_heal_loop_count, 0)                                                        \
    X(uint8_t, g_request_post_fmv_heal, 0)                                                            \
    X(uint32_t, g_post_fmv_heal_kf, 0)                                                                \
    X(uint8_t, g_post_fmv_platform_nondet, 0)                                                         \
    X(uint32_t, g_post_fmv_platform_keep_tick, 0)                                                     \
    X(uint32_t, g_platform_kf_next_sim, 0)                                                            \
    X(uint32_t, g_platform_kf_stream_count, 0)                                                        \
    X(uint32_t, g_platform_accepted_fork, 0)                                                          \
    X(uint8_t, g_media_kf_episode, 0)                                                                 \
    X(uint8_t, g_media_kf_ready, 0)                                                                   \
    X(uint8_t, g_media_kf_sending, 0)                                                                 \
    X(uint8_t, g_media_kf_host_armed, 0)                                                              \
    X(uint32_t, g_media_crc_peer_match_through, 0)                                                    \
    X(uint32_t, g_media_crc_head, 0)                                                                  \
    X(uint32_t, g_media_crc_n, 0)                                                                     \
    /* the rollback scheduler's cushion rebuild, restarted by every begin and abort */                \
    X(uint8_t, g_cushion_rebuild, 0)                                                                  \
    X(uint64_t, g_cushion_rebuild_since_ms, 0)                                                        \
    X(uint32_t, g_ts_pegged_streak, 0)                                                                \
    /* end of the frame pacer's absurd-lead catch-up window, armed by realigns */                      \
    X(uint64_t, g_absurd_catchup_until_ms, 0)                                                         \
    /* switches read once: -1 or 0 until read */                                                      \
    X(int, s_media_kf_switch, -1)                                                                     \
    X(uint32_t, s_snap_interval, 16)                                                                  \
    X(uint8_t, s_snap_interval_latched, 0)                                                            \
    X(uint32_t, s_fmv_snap_interval, 4)                                                               \
    X(uint8_t, s_fmv_snap_interval_latched, 0)                                                        \
    X(uint32_t, s_tip_dense_window, 8)                                                                \
    X(uint8_t, s_tip_dense_window_latched, 0)                                                         \
    /* log-once flags and keys of the snapshot steps */                                               \
    X(uint8_t, s_snap_ok_logged, 0)                                                                   \
    X(uint8_t, s_snap_fail_logged, 0)                                                                 \
    X(uint8_t, s_snap_pc_reject_logged, 0)                                                            \
    X(uint8_t, s_snap_stale_logged, 0)                                                                \
    X(uint32_t, s_pin_skew_log_tick, kRbNoTick)                                                       \
    /* episode start: the refusal summary and log-once keys */                                        \
    X(uint32_t, s_refuse_last_mismatch, kRbNoTick)                                                    \
    X(uint32_t, s_refuse_suppressed, 0)                                                               \
    X(uint32_t, s_accept_refuse_log, kRbNoTick)                                                       \
    X(uint32_t, s_fmv_refuse_sim, kRbNoTick)                                                          \
    X(uint32_t, s_media_mm_refuse_sim, kRbNoTick)                                                     \
    X(uint32_t, s_cd_log_sim, kRbNoTick)                                                              \
    X(uint32_t, s_holdoff_refuse_sim, kRbNoTick)                                                      \
    X(uint32_t, s_peer_defer_sim, kRbNoTick)                                                          \
    X(uint32_t, s_bisect_log, kRbNoTick)                                                              \
    X(uint32_t, s_floor_log, kRbNoTick)                                                               \
    X(uint32_t, s_floor_log2, kRbNoTick)                                                              \
    X(uint32_t, s_refuse_log, kRbNoTick)                                                              \
    X(uint32_t, s_reach_refuse_log, kRbNoTick)                                                        \
    X(uint32_t, s_reach_raise_log, kRbNoTick)                                                         \
    X(uint32_t, s_abort_reach_log, kRbNoTick)                                                         \
    X(uint32_t, s_begin_bounds_log, kRbNoTick)                                                        \
    /* load-tick choice log-once keys */                                                              \
    X(uint32_t, s_raise_log, kRbNoTick)                                                               \
    X(uint32_t, s_clamp_log_to, kRbNoTick)                                                            \
    X(uint32_t, s_peer_clamp_log_to, kRbNoTick)                                                       \
    X(uint32_t, s_media_raise_log, kRbNoTick)                                                         \
    /* FMV tracker and tip extension log-once keys (session ticks) */                                 \
    X(uint32_t, s_fmv_hb_sim, kRbNoTick)                                                              \
    X(uint32_t, s_sticky_hold_log_sim, kRbNoTick)                                                     \
    X(uint32_t, s_ext_log, kRbNoTick)                                                                 \
    X(uint32_t, s_fmv_ext_refuse_sim, kRbNoTick)                                                      \
    /* follow refusal and tie-break summaries; the last peer baseline logged */                       \
    X(uint32_t, s_follow_ep, kRbNoTick)                                                               \
    X(uint32_t, s_follow_load, kRbNoTick)                                                             \
    X(uint32_t, s_follow_suppressed, 0)                                                               \
    X(uint32_t, s_win_log_our, kRbNoTick)                                                             \
    X(uint32_t, s_win_log_peer, kRbNoTick)                                                            \
    X(uint32_t, s_win_suppressed, 0)                                                                  \
    X(uint8_t, s_bl_log_valid, 0)                                                                     \
    X(uint32_t, s_bl_log_epoch, 0)                                                                    \
    X(uint32_t, s_bl_log_load, 0)                                                                     \
    X(uint32_t, s_bl_log_core, 0)                                                                     \
    X(uint32_t, s_bl_log_ready, 0)                                                                    \
    X(uint32_t, s_bl_log_av, 0)                                                                       \
    X(uint32_t, s_bl_log_aux, 0)                                                                      \
    X(uint32_t, s_wait_log_sim, kRbNoTick)

#define RB_DECLARE_STATIC(type, name, init) extern type name;
RB_ENGINE_STATICS(RB_DECLARE_STATIC)
#undef RB_DECLARE_STATIC

extern RbStashedSealRows g_stash_seal_rows[kRbStashedSealEntries];
extern RbMediaCrc g_media_crc[kRbMediaCrcEntries]; // head = next slot, n = fill
// The epochs of the last episodes that ended in an abort (kRbNoTick = none),
// written round-robin at g_aborted_epoch_next.
extern uint32_t g_aborted_epochs[kRbAbortedEpochs];
// The times of the last POST exchanges (0 = none), written round-robin at
// g_rb_rtt_sample_next.
extern uint32_t g_rb_rtt_samples[kRbRttSamples];

// Every static back to its value at start; the pin is freed. The binding is
// dropped too (the ring and the episode record stay their owner's).
void rollback_reset(void);
// A synced netplay load starts the session's ticks over at 0, and every tick
// the engine kept (snapshots, pin, watermarks, cooldowns, FMV windows, the
// open episode) names the run before it: the engine starts over as at the
// session start, the ring emptied. The binding stays, and so does the epoch
// count.
void rollback_restart_after_load(void);

// ---- binding, session and clock ----

// The binding when it is valid (bit 0 of the bound byte set and a session
// reference present), else null.
const RbBinding* rb_binding(void);
ONetSession* rb_session(void);   // null without a binding or a session
CPUState* rb_cpu(void);          // null without a binding or a CPU record
RbeHashConfirm* rb_hc(void);     // null without a binding or a window
uint32_t rb_local_slot(void);    // 0 without a binding or its pointer
int rb_has_local_slot(void);     // the binding names this peer's slot
// Binding, session and episode record all present: what every entry point
// needs before it acts.
int rb_engine_ready(void);
// The session's current simulation tick (0 without a session).
uint32_t rb_sim_tick(void);
// Sets the session's tick; a pending input-delay change whose effective tick
// it reaches is applied.
void rb_set_sim_tick(uint32_t tick);
// Milliseconds of the state area's monotonic clock; a reading of 0 counts
// as 1 (0 means "unset" in every stamp).
uint64_t rb_now_ms(void);
// The episode is open (record present and not Live).
int rb_episode_open(void);
int rb_phase(void); // Live without an episode record
// BIOS checksum and entry pc of the machine state images; 0 when the binding
// lacks either pointer.
int rb_image_ids(uint32_t* bios_checksum, uint32_t* entry_pc);
// Sends one RB_SYNC straight through the session's transport (only while the
// session runs).
void rb_send_sync_raw(uint32_t epoch, uint32_t mismatch, uint32_t load, uint32_t target, uint8_t edge_slot,
                      uint8_t kind, uint8_t flags);
// RB_BASELINE, RB_POST and RB_RESOLVED through the session's transport
// (only while the session runs).
void rb_send_baseline(uint32_t epoch, uint32_t load, uint32_t core, uint32_t ready, uint32_t av, uint32_t aux);
void rb_send_post(uint32_t epoch, uint32_t tip, uint32_t core, uint32_t av);
void rb_send_resolved(uint32_t tick);
// Restarts the rollback scheduler's cushion rebuild (every begin and abort).
void rb_restart_cushion_rebuild(void);
// The binding's slot count, or `fallback` without one or below 1.
int32_t rb_slot_count(int32_t fallback);
// The slot takes part in the session (its slot mask; 0 = every slot below
// the slot count).
bool rb_slot_in_mask(const ONetSession* s, uint32_t slot);
// A PSX_* number read with "%u": values outside lo..hi, and text that does
// not start with a number, give the default.
uint32_t rb_env_u32(const char* name, uint32_t lo, uint32_t hi, uint32_t dflt);
// The highest valid ring tick in lo..hi on a grid of `step` (any tick for a
// step of 0 or 1); false when there is none.
bool rb_ring_highest(uint32_t lo, uint32_t hi, uint32_t step, uint32_t* out);
// Prints once per value of key: true (and the key updated) when it changed.
bool rb_once(uint32_t& key, uint32_t value);
// The episode record back to Live (epoch to flags, edge slot, seal table);
// resolved_through stays.
void rb_reset_episode_record(ONetRbEpisode* ep);
// Forgets both sides' POST of the episode.
void rb_clear_post_state(void);
// One POST exchange's time, from this peer's POST to the peer's. A peer still
// replaying when ours went out adds its lag to the sample, and lag only ever
// adds: the round-trip estimate is the quickest of the last eight exchanges,
// so that a peer replaying behind does not stretch the ready wait.
void rb_note_rtt_sample(uint32_t ms);
// An episode that ended in an abort: its epoch is never begun again, and
// whatever of it waits in the stashes (a BEGIN, a baseline, seal rows) goes.
void rb_note_aborted_epoch(uint32_t epoch);
bool rb_epoch_aborted(uint32_t epoch);
void rb_drop_stashes_of_epoch(uint32_t epoch);

enum : uint8_t {
    kRbSyncNack = 0,
    kRbSyncBegin = 1,
    kRbSyncAbort = 2,
    kRbSyncCommit = 3,
};
enum : uint8_t {
    kRbFlagLight = 1,
    kRbFlagRereplay = 2,
    kRbFlagMediaKf = 4,
};

// ---- seals (rollback_state.cpp) ----
void export_local_seals(void);

// ---- snapshot cadence, pending load and resume (rollback_snap.cpp) ----
uint32_t snap_interval(void);
uint32_t fmv_media_snap_interval(void);
uint32_t tip_dense_window(void);
// Compiled code can be entered at pc (never at an exception vector).
int rb_pc_dispatchable(uint32_t pc);
uint32_t pick_snap_resume_pc(const CPUState* cpu, uint32_t hint);
void try_apply_pending_load(CPUState* cpu);
void abort_episode(const char* reason);
int pin_baseline_from_cpu(uint32_t tick);
void pin_baseline_from_ring(uint32_t tick);
void arm_rereplay_after_load(uint32_t load_tick);
// Records a snapshot taken during FMV activity: the entry of the same tick
// among the newest ones is updated, else the oldest is replaced.
void rb_media_crc_record(uint32_t tick, uint32_t size, uint32_t hash);

// ---- load-tick choice (rollback_load_tick.cpp) ----
int choose_load_tick_inner(uint32_t mismatch, uint32_t* out);
void heal_agreed_watermark_if_aged_out(void);
void raise_agreed_to_newest_interval_snap(uint32_t oldest, uint32_t newest, uint32_t interval, const char* label,
                                          uint32_t hc);

// ---- the rollback pump (netplay_rb_pump.cpp) ----
// The peer's RESOLVED ticks waiting in the session raise the watermarks; a
// tick past what the peer can have settled is ignored and logged once.
void drain_peer_resolved(ONetSession* s);

// ---- episode start (rollback_begin.cpp) ----
int peer_resolved_gate_blocks(uint32_t load);
void arm_rewind_cooldown_ticks(uint32_t sim, const char* reason);
void clear_episode_wire_state(void);
// The per-episode statics a new episode starts from (the snapshot not yet
// applied, nothing to resume or advance, no NACK repeating), its replay
// capped at target.
void clear_episode_start(uint32_t target);
void enter_awaiting_baseline(void);
void apply_stashed_baseline(void);
// The host's way out of a divergence no ordinary episode can heal: an
// episode that sends its snapshot to the guest as a keyframe over the
// reliable state transfer; both machines resume from it and run the ticks
// after it again. 1 when begun.
int begin_state_resync(uint32_t fork, const char* why);
// Whether one could begin now were no episode open (the host, the session free,
// the last one long enough ago, or the fork at a tick played after it began).
int state_resync_could_begin(uint32_t fork = kRbNoTick);

// ---- tip extension and tip hold (rollback_tip.cpp) ----
void enter_tip_hold(uint32_t tip);
void finalize_tip_hold(void);
int maybe_abandon_tip_extend(void);
int flush_tip_hold_deferred_rereplay(void);
void schedule_episode_rereplay(uint32_t mismatch);
int tip_extend_keep_live(uint32_t tick);
// A target raised in Verify: Replay again from the tick after the old tip.
void replay_on_from_tip(uint32_t old_target);
int tip_hold_wire_pending_release(uint32_t through);
// Within 300 ms after a commit through the tip hold (or after the clock
// stepped back past it).
int post_tip_hold_holdoff_active(void);
// Clears the tip-hold and tip-extension statics (the hold-off stamp stays).
void clear_tip_state(void);
// Every static of one episode that a commit (commit: also the pin and the
// replay-divergence count) or an ownership-chain step ends.
void clear_episode_statics(bool commit);

// ---- FMV and media windows, media keyframes (rollback_fmv.cpp) ----
// Movie playback is on: a 24-bit display, a recent MDEC colour decode, or
// an XA stream.
int rb_fmv_active(void);
int rb_mdec_recent(void); // the MDEC decoded colour within the last 5.1 frames
int rb_media_kf_enabled(void);
// End of the media window (0 = no window).
uint32_t rb_media_window_end(void);
int rb_tick_in_media_window(uint32_t tick);
void rb_fmv_tick_settle(void);
int rb_in_fmv_defer_rewind_window(void);
int rb_in_fmv_lockstep_window(void);
void rb_clear_fmv_desync_hold(const char* reason);
int rb_fmv_tick_unsafe_for_episode(uint32_t tick);
int rb_post_fmv_heal_eligible(void);
// An episode at mismatch loading load would need a media keyframe (whether
// or not keyframes are on).
int rb_heal_kf_condition(uint32_t mismatch, uint32_t load);
int rb_want_heal_kf(uint32_t mismatch, uint32_t load);
void rb_post_fmv_platform_nondet_enter(uint32_t tip, uint32_t fork, uint32_t live, const char* reason);
void rb_post_fmv_platform_accept(uint32_t through, uint32_t fork, const char* reason);
int rb_media_kf_seal_local(uint32_t tick);
int rb_install_media_kf_bytes(uint32_t tick, const uint8_t* data, uint64_t size);

// ---- follower start, baseline exchange and replay entry (rollback_follow.cpp) ----
void begin_follower(uint32_t epoch, uint32_t mismatch, uint32_t load, uint32_t target, int32_t edge_slot,
                    uint8_t flags);
void follow_refuse_nack(uint32_t epoch, uint32_t mismatch, uint32_t load, int32_t edge_slot, const char* reason);
void send_follow_nack(uint32_t epoch, uint32_t mismatch, uint32_t load, int32_t edge_slot, bool log);
// One more copy of the NACK being repeated (one per pump call, 24 in all).
void repeat_follow_nack(void);
void apply_stashed_begin(void);
// Merges one seal-rows message of the open episode; false when it does not fit.
bool merge_seal_rows(uint32_t epoch, uint32_t seal_base, uint32_t target, uint8_t row_slot, uint32_t first_row,
                     const RbInputRow* rows, uint16_t count);
void apply_stashed_seal_rows(void);
void maybe_rexmit_begin(void);
void maybe_send_baseline(void);
void send_baseline_burst(bool ready, int burst, bool log_rexmit);
void accept_peer_baseline(uint32_t epoch, uint32_t load, uint32_t core, uint32_t ready, uint32_t av, uint32_t aux);
void maybe_enter_replay(void);
int rb_arm_rows_ready(uint32_t tick);
void arm_replay_tick(uint32_t tick);

// ---- verification, agreement watermark, ownership chain (rollback_verify.cpp) ----
bool host_promote_from_session(int32_t slot, uint32_t tick, RbInputRow* out);
bool rbe_hc_peek_mismatch(const RbeHashConfirm* hc, uint32_t* tick, uint32_t* local, uint32_t* peer);
int rbe_hc_heal_stale_gap(RbeHashConfirm* hc);
void rbe_hc_rebase(RbeHashConfirm* hc, uint32_t confirmed_through);
void advance_agreed_watermark_from_hc(void);
void advertise_agreed_resolved(uint32_t tick);
void enter_verify_at_tip(uint32_t tip);
void ownership_on_post_match(uint32_t tip);
void ownership_exit_to_live(uint32_t tip, uint32_t frontier, const char* reason, bool arm_suppress);
void ownership_chain_next_span(uint32_t tip, uint32_t frontier);
void log_cpu_digest_split(const CPUState* cpu, const char* tag);
// Logs the split of the machine's digest and builds its record over copy,
// the machine with its pc cleared.
void machine_digest_record(const CPUState* cpu, const char* tag, CPUState* copy, SelfcheckDigestRecord* parts);
void log_resim_tick_audit(uint32_t tick, const char* tag);

// ---- abort with realign (rollback_realign.cpp) ----
void abort_episode_realign(const char* reason);
bool pick_realign_tip(uint32_t* out);
bool honor_peer_abort_realign(uint32_t tick, bool snapshot_applied, const char* reason);
void schedule_live_realign(uint32_t tick, const char* reason);
void realign_invalidate_evidence(uint32_t tick);
uint32_t remote_wire_hole_end_after(uint32_t demote, uint32_t live);
void clear_rewind_cooldown(const char* reason = "tip-extend abandon");
// Opens the frame pacer's absurd-lead catch-up window after a realign.
void arm_absurd_catchup(const char* why);

// ---- what the wire reconciliation gives the engine (netplay_reconcile.cpp) ----
// The session frame whose received input belongs to simulation tick t (the
// rollback scheduler's input delay, or none in real-delay mode).
uint32_t rb_wire_frame(uint32_t tick);
// Forgets the core-divergence check's fork under recovery.
void rb_fork_recovery_reset(void);

} // namespace state_rollback

namespace state_netplay {
// The one session step the engine asks for (netplay_reconcile.cpp): a
// correction whose input the table already holds but that no episode
// re-simulated; its rewind starts when the wire step next may.
void np_defer_rewind(uint32_t tick, int32_t slot);
} // namespace state_netplay

// The CD-command bisect log's arm span, from the netplay start-up record.
extern "C" uint32_t s_cd_bisect_arm_span;
