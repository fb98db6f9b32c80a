// The onet library: the UDP wire format of netplay (frames, encoders and the
// checking decoder), small OS and address utilities, and the session that
// carries one game between up to eight peers: its record, its datagram route,
// the pump that connects peers and keeps the link alive, the input exchange
// with its acknowledgements and input delay, the receive queues of the rollback
// engine, and the reliable state transfer with its probes.
//
// Creating a session (choosing the route, binding the socket, the magic and the
// session word) is the netplay session driver's; the ICE agent is its own
// area, reached through the small operation table at the end of this header.
// Everything on a session runs on one thread; nothing here takes a lock.
#pragma once

#include <netinet/in.h>

#include <cstddef>
#include <cstdint>

extern "C" {

enum : uint32_t {
    kONetMaxDatagram = 1200,    // receive buffer and the largest frame a sender builds
    kONetHeaderBytes = 10,
    kONetTrailerBytes = 4,
    kONetMaxSlots = 8,
    kONetRingFrames = 128,      // input and hash rings, indexed by frame mod 128
    kONetInputBytes = 32,       // input data per frame
    kONetMaxInputEntries = 21,  // per INPUT frame
    kONetMaxSealRows = 24,      // per RB_SEAL_ROWS frame
    kONetChunkBytes = 1120,     // state transfer chunk
    kONetMaxStateBytes = 8388608,
    kONetChunkBitBytes = 937,   // one bit per chunk: 7,490 chunks cover 8 MiB
};

// Message types; 0, 14 to 19 and anything above 25 do not exist.
enum ONetMsgType : uint16_t {
    ONET_HELLO = 1,
    ONET_READY = 2,
    ONET_START = 3,
    ONET_INPUT = 4,
    ONET_DELAY_SYNC = 5,
    ONET_FRAME_HASH = 6,
    ONET_BYE = 7,
    ONET_STATE_BEGIN = 8,
    ONET_STATE_CHUNK = 9,
    ONET_STATE_ACK = 10,
    ONET_STATE_PROBE = 11,
    ONET_STATE_PROBE_REPLY = 12,
    ONET_TYPE13 = 13,
    ONET_RB_SYNC = 20,
    ONET_RB_SEAL_ROWS = 21,
    ONET_RB_BASELINE = 22,
    ONET_RB_POST = 23,
    ONET_FRAME_COMMIT = 24,
    ONET_RB_RESOLVED = 25,
};

// One input of one slot for one frame. The codec reads and writes the first
// three fields; `present` is the session's: the entry holds frame `frame`.
struct ONetInputFrame {
    uint32_t frame;
    uint16_t length; // bytes used in data, 0..32
    uint8_t data[kONetInputBytes];
    uint8_t present;
};

// ---- frame codec -------------------------------------------------------------

// One received frame spread into a flat record; every field a type does not
// carry reads 0 (the decoder clears the record first).
struct ONetMsg {
    uint16_t type;
    uint32_t session_word;
    uint8_t slot;
    uint8_t slot_count;
    uint8_t delay;
    uint32_t start_frame;
    uint32_t ack_frame;
    uint8_t new_delay;
    uint32_t delay_frame;
    uint32_t hash_frame;
    uint32_t hash_value;
    uint16_t resync_epoch;
    uint32_t input_count;
    ONetInputFrame inputs[kONetMaxInputEntries];
    uint8_t state_op;
    uint8_t state_slot;
    uint32_t xfer_id;
    uint32_t state_size;
    uint32_t state_hash;
    uint32_t chunk_offset;
    uint16_t chunk_len;
    uint32_t acked_bytes;
    uint8_t chunk_data[kONetChunkBytes];
    uint8_t probe_match;
    uint32_t rb_epoch;
    uint32_t rb_mismatch;
    uint32_t rb_load;
    uint32_t rb_target;
    uint8_t rb_initiator;
    uint8_t rb_kind;
    uint8_t rb_flags;
    uint8_t seal_slot;
    uint32_t seal_first_row;
    uint16_t seal_count;
    uint8_t seal_rows[kONetMaxSealRows][8]; // u16 input word, five input bytes, a spare 0
    uint32_t rb_digest;
    uint32_t baseline_ready;
    uint32_t baseline_av;
    uint32_t baseline_aux;
    uint32_t post_av;
    uint8_t post_flag;
    uint32_t commit_frame;
    uint32_t commit_digest;
    uint32_t resolved_tick;
    uint8_t t13_byte;
    uint32_t t13_word;
    uint16_t t13_half_a;
    uint16_t t13_half_b;
};

// FNV-1a-32 (start 0x811C9DC5, prime 16777619): the frame trailer and the
// digest of a transferred state.
uint32_t onet_fnv1a(const void* data, size_t length);

// Encoders write a whole frame (header, payload, trailer) at the start of buf
// and return its length, or -1 when they refuse (before writing anything).
// Several ask for a little more capacity than the frame takes; that is part of
// the contract peers were built against.
int32_t onet_proto_encode_start(uint8_t* buf, size_t capacity, uint32_t magic, uint32_t session_word,
                                uint32_t start_frame);
int32_t onet_proto_encode_input(uint8_t* buf, size_t capacity, uint32_t magic, uint32_t session_word,
                                uint8_t slot, uint16_t resync_epoch, uint32_t ack_frame,
                                const ONetInputFrame* entries, uint32_t count);
int32_t onet_proto_encode_delay_sync(uint8_t* buf, size_t capacity, uint32_t magic, uint32_t session_word,
                                     uint8_t new_delay, uint32_t delay_frame);
int32_t onet_proto_encode_state_begin(uint8_t* buf, size_t capacity, uint32_t magic, uint32_t session_word,
                                      uint8_t slot, uint8_t op, uint8_t state_slot, uint32_t xfer_id,
                                      uint32_t size, uint32_t data_hash);
int32_t onet_proto_encode_state_chunk(uint8_t* buf, size_t capacity, uint32_t magic, uint32_t session_word,
                                      uint8_t slot, uint32_t xfer_id, uint32_t offset, const uint8_t* data,
                                      uint16_t length);
int32_t onet_proto_encode_state_ack(uint8_t* buf, size_t capacity, uint32_t magic, uint32_t session_word,
                                    uint8_t slot, uint32_t xfer_id, uint32_t acked_bytes);
int32_t onet_proto_encode_state_probe(uint8_t* buf, size_t capacity, uint32_t magic, uint32_t session_word,
                                      uint8_t slot, uint8_t op, uint8_t state_slot, uint32_t size,
                                      uint32_t hash);
int32_t onet_proto_encode_state_probe_reply(uint8_t* buf, size_t capacity, uint32_t magic,
                                            uint32_t session_word, uint8_t slot, uint8_t op,
                                            uint8_t state_slot, int32_t match, uint32_t size, uint32_t hash);
int32_t onet_proto_encode_rb_sync(uint8_t* buf, size_t capacity, uint32_t magic, uint32_t session_word,
                                  uint8_t slot, uint32_t epoch, uint32_t first, uint32_t second,
                                  uint32_t third, uint8_t initiator, uint8_t kind, uint8_t flags);
// rows: `count` elements of 8 bytes (u16 input word, five input bytes, a spare
// byte that is not sent); a count above 24 sends the first 24.
int32_t onet_proto_encode_rb_seal_rows(uint8_t* buf, size_t capacity, uint32_t magic, uint32_t session_word,
                                       uint8_t slot, uint32_t epoch, uint32_t seal_base, uint32_t target,
                                       uint8_t row_slot, uint32_t first_row, const uint8_t* rows,
                                       uint16_t count);
int32_t onet_proto_encode_rb_baseline(uint8_t* buf, size_t capacity, uint32_t magic, uint32_t session_word,
                                      uint8_t slot, uint32_t epoch, uint32_t load_tick, uint32_t core_digest,
                                      uint32_t ready, uint32_t av_digest, uint32_t aux_digest);
int32_t onet_proto_encode_rb_post(uint8_t* buf, size_t capacity, uint32_t magic, uint32_t session_word,
                                  uint8_t slot, uint32_t epoch, uint32_t tip_tick, uint32_t post_digest,
                                  uint32_t av_digest, int32_t flag);
int32_t onet_proto_encode_rb_resolved(uint8_t* buf, size_t capacity, uint32_t magic, uint32_t session_word,
                                      uint8_t slot, uint32_t resolved_tick);

// Checks a received datagram (length 14 to 1,200 bytes, magic, trailer, type,
// payload size and the type's own limits) and fills msg. 0 accepted; -1 refused. A datagram
// under 14 bytes leaves msg untouched; any other refusal leaves it cleared
// except, past the magic check, type and session_word.
int32_t onet_proto_decode(const uint8_t* data, size_t length, uint32_t magic, ONetMsg* msg);

// ---- OS and address utilities ------------------------------------------------

struct ONetIpv4Addr {
    char address[16];
    char interface_name[128];
};

// Working record of the address ranking, one per interface address.
struct ONetIpv4Candidate {
    uint32_t ip; // host byte order
    char interface_name[128];
    int32_t default_route;
    int32_t address_class; // 0 private, 1 shared (CGN), 2 public, 3 link-local, 4 loopback
};

// Milliseconds of the monotonic clock; 0 when it cannot be read.
uint64_t onet_os_monotonic_ms(void);
int32_t onet_os_set_nonblocking(int fd);
// "host:port" split at the last colon; an empty host is written as "0.0.0.0".
int32_t onet_os_parse_hostport(const char* text, char* host, size_t host_capacity, uint16_t* port);
int32_t onet_os_resolve_sockaddr(const char* host, uint16_t port, struct sockaddr_in* out);
// Usable IPv4 addresses in the order a peer should try them. Returns how many
// there are (possibly more than max; only max are written), -1 on failure.
int32_t onet_ipv4_enumerate(ONetIpv4Addr* out, int32_t max);
int ranked_candidate_compare(const void* a, const void* b);
// Class of an address, or -1 for the excluded ranges (0/8, 224.0.0.0 and up).
int32_t onet_ipv4_address_class(uint32_t ip);
// The ranking half of onet_ipv4_enumerate on addresses already read: drops
// excluded ones, marks the default route (0 = unknown), sorts, lists each
// address once. Reorders `candidates`; same result convention.
int32_t onet_ipv4_rank(ONetIpv4Candidate* candidates, size_t count, uint32_t default_route_ip,
                       ONetIpv4Addr* out, int32_t max);

// ---- session record and transport --------------------------------------------

struct ONetIceAgent; // the ICE agent's own area defines it

// The datagram route. Kind 1: a non-blocking UDP socket to one peer (or, on a
// hub, one address per slot); kind 2: two callbacks (the ICE route).
struct ONetTransport {
    uint32_t kind;
    int32_t sock;
    struct sockaddr_in peer_addr;
    struct sockaddr_in learned_addr;
    uint32_t peer_valid;
    uint32_t learned_valid;
    uint32_t learn_peer;
    uint32_t multi_peer;
    uint32_t slot_valid[kONetMaxSlots];
    struct sockaddr_in slot_addr[kONetMaxSlots];
    int (*send_cb)(void* user, const void* data, size_t length);
    int (*recv_cb)(void* user, void* buffer, size_t capacity, size_t* length);
    void* cb_user;
    // A hub learns a slot's address and relays a frame only after the frame
    // passed the decoder with this magic and carries this word, and learns
    // only the slots in frame_slots (bit i = slot i; slot 0, its own, never);
    // the pump keeps all three equal to the session's.
    uint32_t frame_magic;
    uint32_t frame_word;
    uint32_t frame_slots;
    uint32_t rx_foreign;   // datagrams dropped: not from the peer (or the slot's known address)
    uint32_t rx_unchecked; // empty datagrams; hub: dropped before learning or relaying (frame check or word failed)
    uint32_t rx_truncated; // datagrams dropped for being longer than the receive buffer
};

struct ONetCommitEntry {
    uint32_t commit_frame;
    uint32_t commit_digest;
};
struct ONetRbSyncEntry {
    uint32_t rb_epoch;
    uint32_t rb_mismatch;
    uint32_t rb_load;
    uint32_t rb_target;
    uint8_t rb_initiator;
    uint8_t rb_kind;
    uint8_t rb_flags;
};
struct ONetSealEntry {
    uint32_t rb_epoch;
    uint32_t rb_mismatch; // seal base tick
    uint32_t rb_target;
    uint32_t seal_first_row;
    uint8_t seal_slot;
    uint16_t seal_count;
    uint8_t seal_rows[kONetMaxSealRows][8];
};
struct ONetBaselineEntry {
    uint32_t rb_epoch;
    uint32_t rb_load;
    uint32_t rb_digest;
    uint32_t baseline_ready;
    uint32_t baseline_av;
    uint32_t baseline_aux;
};
struct ONetPostEntry {
    uint32_t rb_epoch;
    uint32_t rb_target; // tip tick
    uint32_t rb_digest;
    uint32_t post_av;
    uint8_t post_flag;
};
struct ONetT13Entry {
    uint32_t t13_word;
    uint16_t t13_half_a;
    uint16_t t13_half_b;
    uint8_t t13_byte;
};

// One netplay game. The record is fixed-size and owns nothing but
// xfer_buffer; the netplay session driver and the rollback engine read and
// write several fields directly (see the notes on the fields).
struct ONetSession {
    // identity and route
    uint8_t slot_count;  // 1..8
    uint8_t local_slot;  // 0 is the host
    uint8_t input_delay; // mirror of delay
    uint8_t prediction;
    uint32_t session_word;
    uint32_t magic;
    uint32_t slot_mask; // bit i: slot i takes part; 0 = every slot below slot_count
    uint64_t (*clock_fn)(void* user); // null: the monotonic clock
    void* clock_user;
    ONetTransport transport;
    ONetIceAgent* ice; // null for a plain UDP session
    uint32_t state;    // 0 connecting, 1 hello, 2 ready, 3 running

    // inputs
    ONetInputFrame local_inputs[kONetRingFrames];
    ONetInputFrame remote_inputs[kONetMaxSlots][kONetRingFrames];

    // handshake and frame counters
    uint8_t ready[kONetMaxSlots];
    uint8_t ready_announced;
    uint8_t start_sent;
    uint8_t delay;
    uint32_t delay_change_pending;
    uint8_t pending_delay;
    uint32_t pending_delay_frame;
    uint64_t last_delay_sync_ms;
    uint32_t current_frame; // set by START, then by the rollback engine
    uint32_t peer_ack_frame;
    uint64_t last_hello_ms;
    uint64_t last_ready_ms;
    uint64_t last_bundle_ms;
    uint32_t last_bundle_end;
    uint32_t bundle_sent;
    uint32_t start_authority; // the host: sends START once every slot is ready

    // frame hashes (three parallel arrays each)
    struct {
        uint32_t frame[kONetRingFrames];
        uint32_t hash[kONetRingFrames];
        uint8_t present[kONetRingFrames];
    } local_hashes; // written by the session's owner
    struct {
        uint32_t frame[kONetRingFrames][kONetMaxSlots];
        uint32_t hash[kONetRingFrames][kONetMaxSlots];
        uint8_t present[kONetRingFrames][kONetMaxSlots];
    } remote_hashes;
    struct {
        uint32_t flag;
        uint32_t frame;
        uint32_t local_hash;
        uint32_t remote_hash;
    } hash_mismatch;

    // liveness
    uint64_t last_rx_ms;
    uint32_t peer_gone;

    // state transfer and probe
    uint32_t xfer_active;
    uint32_t xfer_sender;
    uint32_t xfer_complete;
    uint32_t inputs_paused;
    uint8_t xfer_op;
    uint8_t xfer_slot;
    uint32_t xfer_id;
    uint32_t xfer_last_issued_id;
    uint32_t xfer_finished_id;
    uint32_t xfer_size;
    uint32_t xfer_hash;
    uint32_t xfer_received;
    uint32_t xfer_acked;
    uint32_t xfer_cursor;
    uint8_t* xfer_buffer;
    uint8_t xfer_chunk_bits[kONetChunkBitBytes];
    uint64_t xfer_last_send_ms;
    uint64_t xfer_last_progress_ms; // sender: last advancing ACK; receiver: last ACK sent
    uint64_t xfer_last_begin_ms;
    uint64_t xfer_last_log_ms;
    uint32_t xfer_logged_acked;
    uint32_t xfer_window_bytes;
    uint32_t xfer_window_chunks;
    uint32_t xfer_rto_ms;
    uint32_t ice_window_bytes;  // carried from one ICE transfer to the next
    uint32_t ice_window_chunks;
    uint64_t xfer_start_ms;
    uint32_t probe_active;
    uint32_t probe_sent;
    uint32_t probe_replied;
    uint32_t probe_reply_due;
    uint32_t probe_match;
    uint8_t probe_op;
    uint8_t probe_slot;
    uint32_t probe_size;
    uint32_t probe_hash;
    uint64_t last_probe_ms;

    // resync, accounting and supervision
    uint32_t resync_pending;
    uint16_t resync_epoch;
    uint32_t stall_reason; // kept by the owner: 0 ok .. 7 wait_confirm
    uint32_t consec_stalls;
    uint32_t admit_ok;
    uint32_t stall_streaks;
    uint64_t stall_start_ms;
    uint32_t stall_ms;
    uint32_t stall_max_ms;
    uint32_t rx_frames;
    uint32_t input_sends;
    uint64_t ice_start_ms;
    uint64_t hello_start_ms;
    int32_t peer_filter; // slot whose transfer and rollback messages count; -1 any

    // rollback receive queues: head = next written, tail = oldest
    ONetCommitEntry commit_queue[64];
    int32_t commit_head, commit_tail, commit_count;
    ONetRbSyncEntry rb_sync_queue[8];
    int32_t rb_sync_head, rb_sync_tail, rb_sync_count;
    ONetSealEntry seal_queue[8];
    int32_t seal_head, seal_tail, seal_count;
    ONetBaselineEntry baseline_queue[8];
    int32_t baseline_head, baseline_tail, baseline_count;
    ONetPostEntry post_queue[8];
    int32_t post_head, post_tail, post_count;
    uint32_t resolved_queue[8];
    int32_t resolved_head, resolved_tail, resolved_count;
    ONetT13Entry t13_queue[32];
    int32_t t13_head, t13_tail, t13_count;

    // Kept after the fields the owners know, for the handshake and transfer
    // repairs (see the pump and the state transfer) and the drop counters.
    uint64_t last_start_ms;       // host: last START (re)sent
    uint32_t xfer_acked_sent;     // receiver: value of the last ACK sent
    uint32_t xfer_gap_prefix;     // receiver: xfer_received + 1 that the gap reports are about; 0 none
    uint32_t xfer_gap_reports;    // receiver: ACKs sent at that prefix because of a gap
    uint32_t xfer_rewind_wanted;  // sender: xfer_acked + 1 when an ACK reported a gap there; 0 none
    uint32_t xfer_rewind_at;      // sender: xfer_acked + 1 where the last early rewind happened; 0 none
    uint64_t xfer_last_rewind_ms; // sender: time of that rewind
    uint64_t xfer_last_hole_ms;   // sender (ICE): when the chunk at xfer_acked last went alone
    uint32_t rx_refused;          // datagrams that failed the frame check
    uint32_t rx_foreign_word;     // frames carrying another session word
    uint32_t xfer_ack_due;        // receiver on ICE: chunks taken since the last ACK, answered after the receive step
    uint32_t peer_ack_heard;      // an INPUT of the slot that acknowledges this side's inputs was taken
};

// Session snapshot for the rollback decisions and the netplay diagnostics.
struct ONetSessionStats {
    uint32_t sim_tick;
    uint8_t delay;
    uint8_t slot;
    uint8_t slot_count;
    uint32_t running;
    uint32_t peer_gone;
    uint64_t peer_rx_age_ms;
    uint32_t remote_wire;
    int32_t remote_lead;
    uint32_t stall;
    uint32_t consec_stalls;
    uint32_t admit_ok;
    uint32_t stall_streaks;
    uint32_t stall_ms;
    uint32_t stall_max_ms;
    uint32_t desync;
    uint32_t desync_tick;
    uint32_t desync_local_hash;
    uint32_t desync_remote_hash;
    uint32_t ice_state;
    char ice_path[16];
    char ice_local[96];
    char ice_remote[96];
    uint32_t state_busy;
    uint8_t state_op;
    uint32_t state_sending;
    uint32_t state_size;
    uint32_t state_done;
    uint32_t pkts_rx;
    uint32_t input_sends;
};
static_assert(sizeof(ONetSessionStats) == 312, "ONetSessionStats is shared with the netplay diagnostics");

// Sends one datagram: bytes sent, -1 on a bad argument, a missing route or a
// failed send; a hub returns 0 when it reached nobody.
int32_t onet_transport_send(ONetTransport* transport, const void* data, size_t length);
// Receives one datagram: its length, 0 when none is waiting, -1 on error.
// Datagrams that are not from the peer are dropped and counted in rx_foreign,
// those longer than capacity in rx_truncated, empty ones in rx_unchecked (or,
// from a stranger, rx_foreign).
int32_t onet_transport_recv(ONetTransport* transport, void* buffer, size_t capacity);

// ---- session pump and connection ----------------------------------------------

// The heartbeat: ICE supervision, receive and dispatch, HELLO/READY/START,
// probe and transfer steps, keep-alive, the input bundle, DELAY_SYNC.
void onet_session_pump(ONetSession* session);
void onet_session_get_stats(ONetSession* session, ONetSessionStats* stats);
// Tells the peers this session ends (BYE, three copies: one may be lost).
void onet_session_send_bye(ONetSession* session);
// Set once a process has printed the HELLO delay mismatch line.
extern int g_onet_delay_mismatch_logged;

// ---- input exchange and rollback queues ----------------------------------------

void send_input_bundle(ONetSession* session);
void seed_delay_prefix(ONetSession* session);
int32_t onet_session_peek_remote_input(ONetSession* session, int32_t slot, uint32_t frame, ONetInputFrame* out);
void onet_session_hard_resync(ONetSession* session);
// rows: up to 24 rows of 12 bytes (288 bytes). Every out argument may be null.
int32_t onet_session_take_rb_seal_rows(ONetSession* session, uint32_t* epoch, uint32_t* seal_base,
                                       uint32_t* target, uint8_t* seal_slot, uint32_t* first_row,
                                       uint8_t* rows, uint16_t* row_count);
int32_t onet_session_send_rb_sync(ONetSession* session, uint32_t epoch, uint32_t first, uint32_t second,
                                  uint32_t third, uint8_t initiator, uint8_t kind, uint8_t flags);

// ---- state transfer and probes ------------------------------------------------

int32_t onet_session_state_begin(ONetSession* session, uint8_t op, uint8_t state_slot, const void* data,
                                 uint32_t size);
int32_t onet_session_state_probe(ONetSession* session, uint8_t op, uint8_t state_slot, uint32_t size,
                                 uint32_t hash);
int32_t onet_session_state_probe_reply(ONetSession* session, int32_t match);
int32_t onet_session_state_busy(ONetSession* session);
void onet_session_state_finish(ONetSession* session, int32_t resync);
// Ends a probe or transfer of kind op that this peer no longer wants, so that
// inputs flow again. A transfer being received counts as finished: the
// sender's repeats of its begin are answered as done.
void onet_session_state_cancel(ONetSession* session, uint8_t op);
void state_drive_probe(ONetSession* session);
void state_drive_sender(ONetSession* session);

// ---- the seam to the ICE agent --------------------------------------------------

// What the pump reads of an agent.
struct ONetIceFacts {
    uint32_t state; // 0 disconnected, 1 gathering, 2 connecting, 3 connected, 4 completed, 5 failed
    uint32_t force_relay;
    uint32_t relay_fallback_done;
    int32_t turn_count;
    uint32_t remote_candidates;
    uint32_t remote_public_candidates;
};

// The agent's operations as the session uses them. The ICE area installs its
// table in g_onet_ice_ops; while it is null a session's `ice` is not touched
// (no supervision, no polling, path "pending" in the statistics). The kind-2
// transport callbacks over an agent are the ICE area's too.
struct ONetIceOps {
    void (*facts)(ONetIceAgent* agent, ONetIceFacts* out);
    void (*poll)(ONetIceAgent* agent);
    int32_t (*restart_force_relay)(ONetIceAgent* agent);
    void (*selected_info)(ONetIceAgent* agent, char* kind, size_t kind_capacity, char* local,
                          size_t local_capacity, char* remote, size_t remote_capacity);
};
extern const ONetIceOps* g_onet_ice_ops;

} // extern "C"
