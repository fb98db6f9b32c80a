// What the lobby client's files share beyond its public header: the connect
// worker's statics, the probe statics of the pump, the steps of the pump that
// the connection owns, the message reader and its helpers, and the outbound
// queue. The tests and the fuzz target reach the same pieces through here.
#pragma once

#include "net/ice/ice.h"
#include "net/lobby/lobby.h"
#include "net/reach/reach.h"

#include <pthread.h>

#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

extern "C" {

// ---- connect worker ------------------------------------------------------------------

extern pthread_t g_connect_thread;
extern bool g_connect_thread_valid;
extern std::atomic<uint32_t> g_connect_gen;
extern std::atomic<int> g_connect_cancel;
extern std::atomic<int> g_connect_worker_done;
extern int g_connect_worker_fd;
extern int g_connect_worker_rc;
extern uint32_t g_connect_worker_gen;
extern bool g_lc_tcp_connecting;

// ---- TLS (lobby_tls.cpp) --------------------------------------------------------------

struct ssl_st;
extern ssl_st* g_lobby_tls;           // the connection's TLS session, null for ws://
extern ssl_st* g_connect_worker_tls;  // the worker's, published with its socket
// Why a TLS session could not be had.
enum LobbyTlsFailure : int {
    kLobbyTlsCertificate = 1, // the chain or the name did not check out (or no session could be set up)
    kLobbyTlsNoAnswer = 2,    // the server let the handshake wait too long
    kLobbyTlsClosed = 3,      // the server closed or reset the connection in the handshake
    kLobbyTlsNotTls = 4,      // the server answered with something other than TLS
};
// TLS on a connected blocking socket, the chain checked against the trust
// store and the certificate against host (a name, or a numeric address). The
// session, or null (with one line on standard error, and why in *failure)
// when refused.
ssl_st* lobby_tls_open(int fd, const char* host, int* failure);
// Bytes read; 0 the server closed; -1 nothing waiting; -2 failed.
ssize_t lobby_tls_recv(ssl_st* ssl, void* buffer, size_t capacity);
// Bytes taken; 0 when the socket is full; -1 failed.
ssize_t lobby_tls_send(ssl_st* ssl, const void* data, size_t length);
void lobby_tls_close(ssl_st** ssl);

// ---- probes of the pump ----------------------------------------------------------------

// A created lobby's host advertises its endpoint once TURN credentials are
// in, or this long after created without them.
enum : uint32_t { kLobbyHostAdvertiseWaitMs = 500 };
extern int g_host_adv_state; // 0 idle, 1 pending, 2 done
extern uint64_t g_host_adv_deadline_ms;
extern ONetRttProbe* g_rtt_probe;
extern ONetLanBeacon* g_lan_beacon_pub;
extern ONetLanBeacon* g_lan_beacon_listen;
extern ONetIceRttProbe* g_ice_rtt;
extern char g_ice_rtt_peer_id[40];
extern int g_ice_rtt_force_relay;
extern uint64_t g_ice_rtt_last_log_ms;
extern char g_ice_path_reported[16];
extern uint64_t g_ice_path_report_ms;
extern int s_last_report; // last ICE round trip a guest reported, -1 none

enum : uint32_t { kLobbyListPings = 160 };
extern ONetRttProbe* g_list_rtt_probe;
extern bool g_list_rtt_active;
extern int g_list_rtt_pend_count;
extern int32_t g_list_rtt_pend_active[kLobbyListPings];
extern uint64_t g_list_rtt_sent_ts[kLobbyListPings]; // the stamp each ping carried, distinct per ping
extern uint64_t g_list_rtt_sent_ms[kLobbyListPings]; // the clock when it left
extern int32_t g_list_rtt_lobby_idx[kLobbyListPings];
extern uint64_t g_list_rtt_deadline_ms;

uint64_t lobby_now_ms(void);

// After an answer without TURN credentials the next request waits, 5 s at
// first and twice as long after each further one, up to a minute; a server
// without TURN is otherwise asked at every pump. Cleared by credentials, at
// connect and at disconnect.
extern uint64_t g_turn_retry_at_ms; // no request before this
extern uint64_t g_turn_retry_delay_ms; // the wait after the next failure, 0 before the first
// Puts the next request off; true for the first failure since credentials
// or the connection came (the one that is reported).
bool lobby_turn_retry_later(void);

// Closes the lobby's ICE round-trip probe and forgets its peer and path
// reports; the signal ring stays open only for a launch.
void lobby_ice_rtt_close(void);
void lobby_list_rtt_close(void);
// Closes every probe of the pump and ends a TURN retry wait (connect,
// disconnect).
void lobby_close_all_probes(void);
int lobby_host_stun_public(char* out);
int endpoint_is_public_ipv4(const char* endpoint);
void lobby_lan_beacon_publish_update(void);
void lobby_rtt_ensure(void);
void lobby_list_rtt_start(int all);
void lobby_ice_rtt_emit(const ONetSignal* signal, void* user);

// The URL rules: "ws://" or "wss://" dropped (the latter sets secure), the
// host part up to the first "/", split at its last ":" unless it has none or
// holds "]" (a bracketed IPv6 literal); a port other than 1 to 65535 in digits
// alone reads as 0. Fills url_host, url_port, url_path.
void lobby_apply_url(const char* url);

// ---- connection steps of the pump -------------------------------------------------------

// While the upgrade is unanswered: reads the answer, opens the WebSocket.
void lobby_upgrade_step(void);
// Reads what the socket has and dispatches it, up to max_frames frames and a
// buffer's worth of bytes. -1 when the socket itself ended the connection
// (the pump stops), else 0.
int lobby_receive_loop(int max_frames);

// ---- outbound queue -------------------------------------------------------------------

// 0 queued, -1 dropped (queue full, or a text too long for an entry).
int lobby_queue_text(const char* text);
// Queues, then writes the whole queue when the WebSocket is open.
int lobby_queue_and_flush(const char* text);
// Writes one text now, ahead of the queue (the WebSocket must be open): 0,
// or -1 when it cannot be framed whole (too long, no room among the unsent
// bytes) or the link failed.
int lobby_write_now(const char* text);

// ---- requests --------------------------------------------------------------------------

// The client game version: game_version, or "0.3.16" when empty.
const char* lobby_client_version(void);
void lobby_caps_empty(LobbyMatchCaps* caps);

// ---- server messages -----------------------------------------------------------------

void lobby_dispatch(const char* text);
void json_get_str(const char* text, const char* key, char* out, size_t size);
int json_get_bool(const char* text, const char* key, int dflt);
int json_get_int(const char* text, const char* key, int dflt);
int json_extract_object(const char* text, const char* key, char* out, size_t size);
void ingest_match_caps_from_json(const char* text);
void parse_slots_array(const char* text);
void fill_peer_bind_from_join(void);
int rewrite_relay_endpoint_to_lobby_host(char* endpoint);
int using_server_input_relay(void);
int member_slot_for_player(const char* player_id);
int endpoint_port_is_zero(const char* endpoint);
void enqueue_signal(int type, int flag, const char* text);
// Leaves the current room locally: probes stopped, no members, no host,
// caps back to their empty state, no latencies. The room fields stay.
void lobby_leave_room(void);
// The player id of the other member (the first that is not the local player).
const char* lobby_peer_player_id(void);
// The peer the lobby's ICE probe measures while the probe is wanted (in a
// room of two or more, before a launch, with TURN credentials), else null.
const char* lobby_ice_probe_peer(void);

// Endpoint texts: "a.b.c.d" strictly (four numbers 0..255, nothing else).
bool lobby_parse_dotted_quad(const char* text, uint32_t* ip);
bool lobby_ip_is_private(uint32_t ip);
// "host:port" with a private IPv4 dotted quad and a port 1..65535.
bool lobby_private_endpoint(const char* endpoint, uint32_t* ip, int* port);

// Copies text (null as empty) into a field of `size` bytes, cut to size-1.
void lobby_copy(char* out, size_t size, const char* text);

} // extern "C"

// A string value for a template: \t \n \r " and \ escaped, other control
// characters dropped; at most `limit` characters, an escape pair never split.
std::string lobby_escape(const char* text, size_t limit = SIZE_MAX);
// Text for the log: every control character (and DEL) as "?", so that what a
// server names can neither drive the terminal nor break a log line.
std::string lobby_printable(const char* text);
// The ",\"match_caps\":{...}" member, or "" for a null or invalid record.
std::string append_match_caps_json(const LobbyMatchCaps* caps);
