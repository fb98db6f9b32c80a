// The state area's boundary: the machine state image (one writer into a file
// or a growable memory buffer, one whole-image check, one loader), the
// per-part state digests with the tick-keyed snapshot ring, the savestate
// slots with their thumbnails and on-screen note, rewind and the determinism
// self-check, the rollback engine, and the netplay session that carries it
// (its start-up record, the session start, the session pump with the
// save/load barrier between the peers). The polls the execution core runs at
// its check points and the netplay pump are declared in
// runtime/core/state_services.h.
//
// A load checks the whole image before it applies any of it: a refused image
// leaves the machine exactly as it was.
#pragma once

#include <cstdint>
#include <cstdio>

#include "runtime/core/cpu_state.h"
#include "runtime/core/state_services.h"

extern "C" {

// ---- machine state image ----

enum : uint32_t {
    kBootStateMagic = 0x50535842u, // "BXSP"
    kBootStateVersion = 5u,
    kBootStateCodegenHash = 0xC5974900u, // the generated code this runtime is built with
    kBootStateAbiTag = 21u,              // shard ABI version
    kBootStateCodegenVersion = 10u,
    kBootStateSectionCount = 16u,
    kBootStateHeaderBytes = 36u,
    kBootStateSectionHeaderBytes = 16u,
    kBootStateMaxBytes = 0x4000000u,     // 64 MiB: images and inflated payloads
    kBootStateMemoryInitial = 0x500000u, // holds a whole memory image without regrowth
    kBootStateCompressMin = 256u,        // smaller sections are always stored as is
};

// Section ids, in the order the writer emits them.
enum : uint32_t {
    kSectionCpu = 1,
    kSectionRam = 2,
    kSectionScratchpad = 3,
    kSectionInterrupts = 4,
    kSectionTimers = 5,
    kSectionClock = 6,
    kSectionGpu = 7,
    kSectionVram = 8,
    kSectionSpu = 9,
    kSectionSpuRam = 10,
    kSectionCdrom = 11,
    kSectionDma = 12,
    kSectionSio = 13,
    kSectionDirtyPages = 14,
    kSectionMdec = 15,
    kSectionIcache = 16,
};

// The writer's output: a file when `file` is set (the other fields unused),
// otherwise a malloc'd buffer the writer grows with realloc; the caller owns
// `buf` and its first `len` bytes are the image. raw = 1: never compress and
// take VRAM through the incremental mirror (every memory image is made so).
struct BootStateWriter {
    FILE* file;
    uint8_t* buf;
    uint64_t len;
    uint64_t cap;
    int32_t raw;
};

int boot_state_save_to(BootStateWriter* w, const CPUState* cpu, uint32_t bios_checksum, uint32_t entry_pc);
int write_section(BootStateWriter* w, uint32_t id, const void* data, uint64_t len);
int write_section_raw(BootStateWriter* w, uint32_t id, uint32_t flags, const void* data, uint64_t len);
// A compressed file image, written under a temporary name and renamed into
// place: a failed save leaves the previous file as it was.
int boot_state_save(const CPUState* cpu, uint32_t bios_checksum, uint32_t entry_pc, const char* path);
int boot_state_save_buffer_raw(const CPUState* cpu, uint32_t bios_checksum, uint32_t entry_pc, void** out,
                               uint64_t* out_len);
// The same image written over a buffer the caller gives up (reuse: malloc'd,
// reuse_cap bytes usable; null for a fresh one): memory an older image has
// already touched costs no page faults. The buffer is the image's or freed,
// whatever the outcome.
int boot_state_save_buffer_raw_into(const CPUState* cpu, uint32_t bios_checksum, uint32_t entry_pc, void* reuse,
                                    uint64_t reuse_cap, void** out, uint64_t* out_len);
// Header check; `why` (why_len > 0) receives the comma-joined reasons.
int boot_state_check_buffer(const void* buf, uint64_t len, uint32_t bios_checksum, uint32_t entry_pc, char* why,
                            uint64_t why_len);
// The whole-image check: the header, every section's id, flags and length, the
// compressed stream of each known section (sections of other ids are skipped
// unread; all inflate to at most kBootStateMaxBytes together), each device
// record through its own validator, and the presence of sections 1 to 15. 1
// when the image would load; the resume pc of section 1 goes to pc_out when
// given.
int boot_state_validate_buffer(const void* buf, uint64_t len, uint32_t bios_checksum, uint32_t entry_pc,
                               uint32_t* pc_out);
// Checks the whole image, then applies it (section 1 into cpu). 0 with the
// machine unchanged when anything is refused.
int boot_state_load_buffer(const void* buf, uint64_t len, uint32_t bios_checksum, uint32_t entry_pc, CPUState* cpu);
int boot_state_load(const char* path, uint32_t bios_checksum, uint32_t entry_pc, CPUState* cpu);
double boot_state_mono_ms(void);

// Results of boot_state_load_buffer_at: loaded, refused, or refused because
// accept_pc turned the image's resume pc down (pc_out tells which).
enum : int {
    kBootStateLoaded = 1,
    kBootStateRefused = 0,
    kBootStatePcRefused = -1,
};
// boot_state_load_buffer with one more condition checked before anything is
// applied: accept_pc (null = any) must accept the image's resume pc.
int boot_state_load_buffer_at(const void* buf, uint64_t len, uint32_t bios_checksum, uint32_t entry_pc, CPUState* cpu,
                              int (*accept_pc)(uint32_t pc), uint32_t* pc_out);
// Reads a whole image file (36 bytes to 64 MiB) into a malloc'd buffer, with
// the loader's rejection lines; 0 with null and 0 stored on failure.
int boot_state_read_file(const char* path, void** out, uint64_t* out_len);

// What the last memory save did with VRAM: rows copied into the mirror (512
// for a full copy) and whether only dirty rows were copied.
extern uint32_t s_last_vram_dirty_rows;
extern uint8_t s_last_vram_incremental;

// ---- state digests ----

struct CoreDigestParts {
    uint32_t cpu;
    uint32_t clk;
    uint32_t tim;
    uint32_t ram;
    uint32_t dirty;
    uint32_t core;
};

struct SioDigestParts {
    uint32_t regs;
    uint32_t pads;
    uint32_t mc;
    uint32_t fsm_pace;
    uint32_t fsm_meta;
};

void netplay_core_digest_parts(const CPUState* cpu, CoreDigestParts* out);
uint32_t netplay_master_digest(const CPUState* cpu);
uint32_t netplay_cdrom_digest(void);
uint32_t netplay_av_digest(void);
uint32_t netplay_spu_digest(void);
uint32_t netplay_aux_digest(void);
uint32_t netplay_dma_digest(void);
uint32_t netplay_sio_digest(void);
void netplay_sio_digest_parts(SioDigestParts* out);
uint32_t netplay_baseline_ext_digest(void);
// CRC-32 (inverted, from 0xFFFFFFFF) of a byte run: the digest convention.
uint32_t netplay_digest_bytes(const void* data, uint64_t len);

// ---- tick-keyed snapshot ring ----

struct RbeSnapEntry {
    uint32_t valid;
    uint32_t tick;
    void* data; // a malloc'd image owned by the ring
    uint64_t size;
};
static_assert(sizeof(RbeSnapEntry) == 24, "ring entries are 24 bytes");

// Created and freed by its owner; the ring owns the images stored in it.
struct RbeSnapRing {
    RbeSnapEntry* entries;
    uint32_t capacity;
    uint32_t count;
    uint32_t cursor;
};

int rbe_snap_ring_store(RbeSnapRing* ring, uint32_t tick, void* data, uint64_t size);
int rbe_snap_ring_has(const RbeSnapRing* ring, uint32_t tick);
const void* rbe_snap_ring_peek(const RbeSnapRing* ring, uint32_t tick, uint64_t* size_out);
uint32_t rbe_snap_ring_drop_after(RbeSnapRing* ring, uint32_t tick);
uint32_t rbe_snap_ring_oldest_tick(const RbeSnapRing* ring);
uint32_t rbe_snap_ring_newest_tick(const RbeSnapRing* ring);
int netplay_snap_ring_save(RbeSnapRing* ring, uint32_t tick, const CPUState* cpu, uint32_t bios_checksum,
                           uint32_t entry_pc);
// netplay_snap_ring_save followed by netplay_core_digest_parts of the same
// machine (the digest is given whether or not the save succeeds). Where the
// two run back to back this is quicker: the save compares every RAM page
// anyway, so the CRC of RAM comes from CRCs kept by page, only the pages the
// save found changed being hashed again.
int netplay_snap_ring_save_digest(RbeSnapRing* ring, uint32_t tick, const CPUState* cpu, uint32_t bios_checksum,
                                  uint32_t entry_pc, CoreDigestParts* out);
// boot_state_load_buffer_at of the ring's image of tick (kBootStateRefused
// when it has none). Loads of ring images go through here: the ring save's
// record of the image lets the load compare the machine with the warm
// baseline instead of the image where they are known to be the same.
int netplay_snap_ring_load(const RbeSnapRing* ring, uint32_t tick, uint32_t bios_checksum, uint32_t entry_pc,
                           CPUState* cpu, int (*accept_pc)(uint32_t pc), uint32_t* pc_out);

// Spare image buffers. An image the ring or the rollback pin gives up is
// kept (up to a limit) for the next image instead of freed: a fresh buffer is
// faulted in page by page by its first save, tens of milliseconds an image,
// where a buffer an image has used costs none. The spares are malloc'd and
// the emulation thread's alone.
// A spare of at least min_cap bytes (its capacity in cap_out), or null.
void* rbe_image_spare_take(uint64_t min_cap, uint64_t* cap_out);
// Keeps data (cap bytes usable) as a spare, or frees it beyond the limit.
void rbe_image_spare_give(void* data, uint64_t cap);
// Allocates and touches whole-image spares until `count` are kept: the
// buffers a session's ring and pin will fill are faulted in once, at its
// start. Each ring store then brings the limit down to the ring's free slots
// and two (never below the default limit) and frees the spares beyond it.
// Returns the spares kept.
uint32_t rbe_image_spares_prepare(uint32_t count);
// Frees every spare; the limit goes back to its default.
void rbe_image_spares_release(void);

// One row of the netplay input-history table.
struct NetplayIhFrame {
    uint32_t tick;
    uint16_t buttons; // active low
    int8_t axis_x;
    int8_t axis_y;
    uint8_t flag;
    uint8_t present;
    uint8_t analog;
    uint8_t zero;
};
static_assert(sizeof(NetplayIhFrame) == 12, "input-history rows are 12 bytes");

void netplay_ih_pad_to_frame(const uint64_t* pad, uint32_t tick, uint8_t flag, NetplayIhFrame* out);

// Resume pcs: safe (compiled code can be entered there) and good (safe, and in
// BIOS ROM or in RAM above its first page).
extern uint32_t g_last_good_bb_pc;
int psx_resume_pc_safe(uint32_t pc);
int psx_resume_pc_good(uint32_t pc);
void note_good_bb_pc(uint32_t pc);

// The resume pc of a block this game must be entered at from its start: two
// pcs inside the game's code map to their blocks' entries, every other pc to
// itself.
uint32_t psx_resume_pc_alias(uint32_t pc);

// ---- rollback engine ----
// Two to eight machines run one game over the network on predicted input;
// when a prediction or a per-tick digest turns out wrong, the peers agree on
// an episode: seal every slot's inputs for a span of ticks, load the snapshot
// at the span's start (the load tick), compare baselines, re-simulate to the
// target and compare again. Ticks are the session's simulation frames,
// unsigned 32-bit, compared unsigned.

struct ONetSession;

enum : uint32_t {
    kRbSlots = 8,             // seal tables and contract tables always have eight slots
    kRbSealRowsMax = 64,      // a seal table holds at most 64 ticks
    kRbWindowTicks = 128,     // the contract table and the hash-confirm window: tick t at t mod 128
    kRbLightSpanDefault = 16, // largest light span without an episode record
};

// Episode phases.
enum : int32_t {
    kRbPhaseLive = 0,             // no episode; the machine runs on predictions
    kRbPhaseSeal = 1,             // the span's input rows are sealed and exchanged
    kRbPhaseAwaitingBaseline = 2, // the load tick's snapshot is pending or loaded; baselines are exchanged
    kRbPhaseReplay = 3,           // re-simulation from load + 1 to the target
    kRbPhaseVerify = 4,           // digests at the target are exchanged
    kRbPhaseTipHold = 5,          // holding at the tip before the commit
};

// One slot's input for one tick, as the seal table, the contract table and
// fetch_row hold it.
struct RbInputRow {
    uint32_t tick;
    uint16_t buttons; // active low, 0xFFFF = nothing pressed
    int8_t axis_x;    // raw - 128; 0 inside the dead zone and for digital pads
    int8_t axis_y;
    uint8_t predicted;
    uint8_t valid;
    uint8_t analog;
    uint8_t reserved;
};
static_assert(sizeof(RbInputRow) == 12, "input rows are 12 bytes");

// The netplay runtime's input-contract table: for each slot, the rows of the
// last 128 ticks, with the reconciliation's counters and its guard against a
// second rewind request while one is being made.
struct RbInputContract {
    RbInputRow rows[kRbSlots][kRbWindowTicks];
    int32_t slot_count;         // rows exist for the slots below it
    int32_t promote_count;      // rows overwritten with the received input
    int32_t rewind_requests;
    int32_t rewind_in_flight;
    uint32_t rewind_tick;
    int32_t rewind_slot;
};

// The per-tick core digests of both peers. confirmed_through 0xFFFFFFFF =
// nothing confirmed. Reset (rbe_hc_reset): zeroed, confirmed through a tick,
// active.
struct RbeHashConfirm {
    uint32_t local_tick[kRbWindowTicks];
    uint32_t local_hash[kRbWindowTicks];
    uint8_t local_valid[kRbWindowTicks];
    uint32_t peer_tick[kRbWindowTicks];
    uint32_t peer_hash[kRbWindowTicks];
    uint8_t peer_valid[kRbWindowTicks];
    uint32_t confirmed_through;
    uint8_t active;
};
void rbe_hc_reset(RbeHashConfirm* hc, uint32_t confirmed_through);

// What the session start hands the engine. Each pointer may be null where a
// use says how that reads; the session pointer behind session_ref may be null.
struct RbBinding {
    ONetSession** session_ref;
    CPUState** cpu_ref;
    RbInputContract* contract_ref;
    RbeHashConfirm* hc_ref;
    uint32_t* bios_checksum_ref; // expected in machine state images
    uint32_t* entry_pc_ref;
    int32_t* slot_count_ref;
    uint32_t* local_slot_ref; // slot 0 is the host
    int32_t* window_ref;      // a frame-count setting of the session
    void (*replay_tick_fn)(uint32_t tick);
    void (*replay_row_fn)(uint32_t slot, uint32_t tick, uint16_t buttons, int8_t axis_x, int8_t axis_y,
                          uint8_t analog);
};

// The episode record, reused by every episode while the binding lives.
struct ONetRbEpisode {
    uint32_t local_slot;     // its rows are sealed without peer confirmation
    uint32_t row_capacity;   // ticks the seal table holds (at most 64)
    int32_t slot_count;      // loops cover min(slot_count, 8) slots; all 8 below 1 or above 8
    uint32_t tip_hold_frames;
    uint32_t invent_slack;   // ticks past the target the live run must reach before the hold goes quiet
    uint32_t light_span_max; // largest target - load of a light episode
    void* fetch_user;
    // The best input known for a slot and tick (false: nothing known).
    bool (*fetch_row)(void* user, uint32_t slot, uint32_t tick, RbInputRow* out);
    int32_t phase;
    uint32_t epoch; // (sequence << 3) | slot of the peer that began it
    uint32_t mismatch;
    uint32_t load;
    uint32_t target;
    int32_t edge_slot; // the mispredicted slot; -1 when none
    uint8_t initiator;
    uint8_t follower;
    uint8_t flags; // bit 0: light episode
    RbInputRow* seal_rows; // row_capacity x 8 rows: tick row r, slot s at r * 8 + s
    uint32_t sealed_count;
    uint32_t seal_base; // tick of row 0
    uint8_t sealed;
    uint64_t sealed_mask[kRbSlots]; // bit r: row r of the slot is confirmed
    uint32_t resolved_through;      // the episode's copy of the peer-resolved watermark
};

// Opens an episode (initiator and follower as given, flags bit 0 light).
struct RbBeginRecord {
    uint32_t epoch;
    uint32_t mismatch;
    uint32_t load;
    uint32_t target;
    int32_t edge_slot;
    uint8_t initiator;
    uint8_t follower;
    uint8_t flags;
    uint8_t reserved;
};

void onet_rb_begin_episode(ONetRbEpisode* ep, const RbBeginRecord* begin);
void onet_rb_seal_inputs(ONetRbEpisode* ep, uint32_t first, uint32_t last);
bool onet_rb_can_extend_target(const ONetRbEpisode* ep, uint32_t tick);
bool onet_rb_extend_target(ONetRbEpisode* ep, uint32_t tick);
bool onet_rb_resign_slot_range(ONetRbEpisode* ep, uint32_t slot, uint32_t first, uint32_t last);
bool onet_rb_all_peer_seal_rows_complete(const ONetRbEpisode* ep);

// The session start's last step: the binding (copied), the snapshot ring and
// the episode record (both stay the caller's) become the engine's. Unbinding
// leaves every record to its owner.
void psx_netplay_rb_bind(const RbBinding* binding, RbeSnapRing* ring, ONetRbEpisode* episode);
void psx_netplay_rb_unbind(void);
// After the bind, at the session's start: the image buffers the bound ring's
// free slots and the baseline pin will take are allocated and touched now
// rather than during the first episodes.
void psx_netplay_rb_prepare_images(void);

// Opens an episode for a tick whose input or digest was wrong (slot: the
// mispredicted one, or -1), or lets the open episode absorb the correction.
// 1 when begun or absorbed, 0 when refused or deferred (the caller tries
// again on a later frame).
int psx_netplay_rb_begin_rewind(uint32_t mismatch, int32_t slot);
// Lets the open episode absorb a correction at or past its tip: 1 when it did.
int psx_netplay_rb_tip_extend(uint32_t mismatch, int32_t slot);
// The last tick up to which every slot's input is confirmed, scanning at
// most 128 ticks from `tick` (tick - 1 when the first is not).
uint32_t psx_netplay_rb_confirmed_frontier(uint32_t tick);
// A replay that diverged from the peer's per-tick digest: 1 when it aborted
// the episode.
int psx_netplay_rb_abort_resim_core_mismatch(uint32_t tick, uint32_t local, uint32_t peer);
// The FMV desync hold (input invention and begins held): 1 while it is on.
int psx_netplay_rb_fmv_desync_hold(void);
// Asks the next episode to carry a post-FMV heal keyframe.
void psx_netplay_rb_request_post_fmv_heal_kf(void);
// 1 when tick may not start an episode (only with media keyframes off).
int psx_netplay_rb_fmv_episode_unsafe(uint32_t tick);
// The guest's side of a media keyframe: the host's probe (1 when the local
// snapshot has these bytes and is installed), and a completed transfer
// (data null: install the local copy).
int psx_netplay_rb_media_kf_probe_match(uint32_t size, uint32_t fnv1a);
int psx_netplay_rb_media_kf_on_ready(const uint8_t* data, uint64_t size);

// ---- netplay session ----
// One netplay game of two to eight peers per process: the start-up record
// collected from defaults, the environment, the command line and the
// launcher; the session start that creates the onet session from it; and the
// session pump the device-service step ticks, which drives the rollback
// engine and meets the peers at the save/load barrier. Everything runs on the
// emulation thread.

struct ONetIceAgent;

// The start-up record. transport: 0 default, 1 ICE, 2 LAN; mode: 1 rollback,
// 0 delay; slot_mask 0 = every slot below `slots`; input_player -1 = the local
// slot's own. bind and peer are "host:port", NUL-terminated.
struct NetplayConfig {
    int32_t enabled;
    int32_t slot;
    int32_t slots;
    int32_t players;
    uint32_t slot_mask;
    int32_t input_player;
    int32_t input_delay;
    int32_t prediction;
    int32_t force_input_relay;
    int32_t force_turn;
    int32_t transport;
    int32_t mode;
    uint32_t session_id;
    char bind[64];
    char peer[64];
};

enum : int32_t {
    kNetplayTransportDefault = 0,
    kNetplayTransportIce = 1,
    kNetplayTransportLan = 2,
};

// Slots 2, input player -1, delay 2, prediction 4, session 1, bind
// "0.0.0.0:7777"; everything else zero.
NetplayConfig netplay_config_defaults(void);
// Overlays the PSX_NET* environment (read at every call); null does nothing.
void psx_netplay_apply_env(NetplayConfig* config);

// The barrier's states (the host's and the guest's meaning of each are the
// pump's; 0 is idle on both).
enum : uint32_t {
    kNpBarrierIdle = 0,
    kNpBarrierCardProbe = 1,
    kNpBarrierCardTransfer = 2,
    kNpBarrierSaveArmed = 3,
    kNpBarrierSaveProbe = 4,
    kNpBarrierSaveTransfer = 5,
    kNpBarrierLoadProbe = 6,
    kNpBarrierLoadTransfer = 7,
    kNpBarrierLoadApply = 8,
    kNpBarrierLoadReady = 9,
};

// The netplay runtime record. The session start fills the session, the
// description and the contract's slot count; the game host's input layer
// owns the pads, input_word and frames_finished; the pump owns the barrier.
struct NetplayRuntime {
    ONetSession* session; // null: no netplay
    // buttons (u16, active low, bit 3 Start), four axes (centre 128), the
    // analog flag (non-zero: sticks are live), and 1
    uint8_t local_pad[8];
    int32_t local_pad_valid;
    uint16_t host_pad; // the host input layer's latest live buttons word
    int32_t host_pad_valid;
    int32_t active;
    int32_t slot_count;
    uint32_t local_slot; // 0 = host
    uint64_t input_word;
    // save/load barrier
    uint32_t barrier_state;
    uint32_t barrier_slot; // savestate slot 0..11
    int32_t mc_synced;
    int32_t mc_probe_sent;
    int32_t save_staged;
    int32_t guest_save_reported;
    uint32_t save_target_tick;
    int32_t load_applied;
    int32_t lockstep_noted;
    int32_t load_sync_done;
    // session description
    int32_t online; // lobby signalling and ICE; 0 = LAN
    int32_t turn_configured;
    int32_t force_input_relay;
    int32_t is_host;
    int32_t input_delay;
    uint32_t session_id;
    uint32_t frames_finished;
    uint32_t session_serial; // one per session started in this process
    uint32_t stun_port;
    uint32_t turn_port;
    char stun_host[128];
    char turn_host[128];
    // what the session start keeps for the session's end
    ONetIceAgent* ice;
    int32_t prediction;
    uint32_t slot_mask;
    char bind[64];
    char peer[64];
    char match_name[32];
    char lobby_server[256];
    char lobby_id[72];
    RbeHashConfirm hash_confirm;
    int32_t rollback; // rollback mode; 0 = delay mode
    RbInputContract contract;
};
extern NetplayRuntime g_np;

// What the netplay session takes from the online lobby client: its pump,
// whether its connection is open with the WebSocket handshake done, the
// oldest queued ICE signal (1 when one was taken; the text cut to capacity
// and terminated), and sending this peer's signals to the other members.
// The default is the lobby client; tests install their own.
struct NetplayLobbyLinks {
    void (*pump)(void);
    int (*open)(void);
    int (*pop_signal)(int32_t* type, int32_t* flag, char* text, size_t capacity);
    int (*send_signal)(int type, int flag, const char* text);
};
extern NetplayLobbyLinks g_netplay_lobby_links;
extern const NetplayLobbyLinks kNetplayLobbyClientLinks;

// The session start: checks the record (slot below slots, at most 8 slots,
// delay and prediction within 0..64, a peer for a guest on UDP), creates the
// onet session (UDP to the peer, or over an ICE agent configured from the
// lobby's STUN/TURN fields, controlling on the host), and fills g_np. 1 on
// success; 0 with a one-line reason in why (and on standard error) and g_np
// untouched. A running session is stopped first. The rollback binding, the
// episode record and the snapshot ring stay the game host's to bind.
int psx_netplay_session_start(const NetplayConfig* config, char* why, size_t why_len);
// Ends the session: open transfers finished, the socket closed, the ICE
// agent destroyed, the session cards given back, g_np cleared but for the
// session serial.
void psx_netplay_session_stop(void);

// The netplay save/load request of the host (slot 0..11): a save of slot at
// session frame target_tick on both peers, or a load of slot on both. 1 when
// the barrier took it; 0 without a running session, on a guest, while the
// barrier is busy or when the slot file cannot be hashed.
int psx_netplay_request_save(int slot, uint32_t target_tick);
int psx_netplay_request_load(int slot);

// The rollback engine's per-frame driver: the session step calls it outside
// the phases AwaitingBaseline, Replay and Verify; in those the game host's
// frame loop must.
void psx_netplay_rb_pump(void);
// Keeps the local pad continuous after every rollback snapshot load (the
// frontend's callback calls it last).
void psx_netplay_on_rb_snap_loaded(void);
// Notes the Start bit of a pad word applied for a simulation tick
// (PSX_START_CONSUMER=1).
void psx_start_consumer_note(uint32_t slot, uint32_t sim, uint16_t buttons);
// Restarts the fork recovery's persistence from the session's frame; 0
// without a session.
int psx_netplay_hc_fork_recovery_restart(void);
// The diagnostics log's tick (PSX_NET_DIAG): after each ordinary session step.
void psx_netplay_diag_tick(void);
// Reads the CD-command bisect switches once per run.
void np_cd_bisect_init(void);

// ---- what the game host keeps for the netplay session ----

// The per-tick part digests of the live run, tick t at t mod 128: cpu, clk,
// tim, ram, dirty, core, av, cd, spu, mdec, aux.
struct NetplayPartDigests {
    uint32_t tick;
    uint32_t parts[11];
    uint8_t valid;
};
extern NetplayPartDigests s_part_ring[kRbWindowTicks];
extern uint32_t s_live_dig_last_tick; // 0xFFFFFFFF = none since the last load sync

// The rollback scheduler's binding: the input delay, a clock in ms, and up to
// three predicates that each suppress the misprediction time sync while they
// return true. The session start points the delay at g_np.input_delay.
struct RbeSchedBinding {
    const int32_t* input_delay;
    void* user;
    uint64_t (*clock_ms)(void* user);
    bool (*suppress[3])(void* user);
};
extern RbeSchedBinding g_sb;
// The time sync's hand-offs to the game host's frame pacer: the tick average
// it maintains and the debt it consumes (ms).
extern uint32_t g_ts_tick_ema_ms;
extern uint32_t g_ts_debt_ms;

// The pad continuity the game host's input layer keeps across rollback
// snapshot loads (the pump reseeds it after each): the SIO words last
// applied per port, the local pad's last sample with its trace copies, and
// the Start gesture's state (last stage-down tick, -1 = none).
extern uint16_t g_sio_pad_prev[2];
extern uint16_t g_inv_pad_prev[2];
extern uint8_t g_sio_pad_have[2];
extern uint8_t g_inv_pad_have[2];
extern uint8_t g_sio_apply_have;
extern uint32_t g_sio_apply_n;
extern uint16_t g_local_pad_prev;
extern uint8_t g_local_pad_have;
extern uint16_t g_live_trace_prev;
extern uint8_t g_live_trace_have;
extern uint16_t g_dev_trace_prev;
extern uint8_t g_dev_trace_have;
extern uint16_t g_tip_trace_prev;
extern uint8_t g_tip_trace_have;
extern int64_t g_start_gest_last_stage_down_sim;
extern uint8_t g_start_gest_up_valid;

// The input layer's starvation statistics, cleared whenever the barrier
// applies a load.
struct NetplayInputStarvation {
    uint32_t stalled_frames;
    uint32_t streak;
    uint32_t longest_streak;
    uint64_t since_ms;
};
extern NetplayInputStarvation g_starv;

// ---- savestate slots ----

enum : int {
    kSavestateSlots = 12,
    kSavestateSaveDeferMs = 2000,
    kSavestateSlotMaxBytes = 0x800000, // 8 MiB: larger slot files are not read
    kThumbWidth = 128,
    kThumbHeight = 96,
    kThumbMagic = 0x48545350, // "PSTH"
    kThumbFileBytes = 12 + kThumbWidth * kThumbHeight * 4,
    kOsdNoteMs = 2000,
};

// The game host's set-up and requests (the netplay barrier stages its own).
int savestate_configure(const char* dir, uint32_t entry_pc, uint32_t bios_checksum);
int savestate_request_save(int slot);
int savestate_request_load(int slot);

int savestate_slot_exists(int slot);
int savestate_read_slot(int slot, void** out, uint64_t* out_len);
int savestate_slot_compatible(int slot, char* why, uint64_t why_len);
int savestate_write_slot(int slot, const void* data, uint64_t len);
int savestate_request_load_protocol(int slot);
int savestate_request_load_blob_protocol(const void* data, uint64_t len);
void savestate_capture_thumb(int slot);
void ensure_dir(const char* path);
void host_osd_push(const char* text, int ms);
// The slot's image (kind 0) or thumbnail (kind 1) path into out (600 bytes).
void savestate_slot_path(int slot, int kind, char* out, uint64_t out_len);

// ---- rewind ----

struct RewindThumb {
    uint32_t tick;
    uint32_t px[kThumbWidth * kThumbHeight]; // 0xAARRGGBB
};
static_assert(sizeof(RewindThumb) == 49156, "rewind thumbnails are 49,156 bytes");

int rewind_wanted(void);
// The game host's set-up: the ring and the thumbnail arrays (at least the
// resolved depth of records each) stay the host's.
void psx_rewind_setup(RbeSnapRing* ring, RewindThumb* thumbs, uint32_t* ticks, uint32_t bios_checksum,
                      uint32_t entry_pc);

// ---- determinism self-check ----

// Words 16-21 core parts (pc cleared), 22 av, 23 aux, 24 CD-ROM, 25 scratchpad,
// 26 DMA, 27-31 SIO parts; 0-15 are the boundary step's.
struct SelfcheckDigestRecord {
    uint32_t w[32];
};

void sc_do_load(CPUState* cpu, const char* via);
int sc_diff_parts(const SelfcheckDigestRecord* a, const SelfcheckDigestRecord* b, char* names);
void sc_dump_gpr_diff(const uint32_t* ref_gpr, const uint32_t* now_gpr, const char* label);
void sc_build_digest_record(const CPUState* cpu, SelfcheckDigestRecord* out);

} // extern "C"

// ---- services the state area takes from its host ----

// Replaceable by tests: the monotonic clock in ms and the whole-file replace
// (temporary file, then rename; 1 on success, else a one-line reason in err
// when given). A failed replace leaves the old file as it was.
struct StateServices {
    double (*mono_ms)(void);
    int (*replace_file)(const char* path, const void* data, uint64_t len, char* err, uint64_t err_len);
};
extern StateServices g_state_services;
int state_replace_file_atomic(const char* path, const void* data, uint64_t len, char* err, uint64_t err_len);

// The on-screen note: text, the clock tick in ms until which it shows, and
// the renderer's flags (both cleared by every new text).
namespace state_osd {
extern char s_msg[64];
extern uint32_t s_expire_ms;
extern uint8_t s_active;
extern uint8_t s_needs_clear;
extern uint8_t s_img_dirty;
} // namespace state_osd
