// The online lobby client: one connection to a lobby server that speaks JSON
// text messages over a WebSocket, the requests the launcher makes, the server
// messages that fill the client's state, and the per-frame pump that moves the
// traffic and measures how the players can reach each other (host endpoint
// advertising, the LAN beacon, UDP and ICE round trips, lobby list latencies).
//
// The whole state is the one static record g_lc, which the launcher reads
// directly. Apart from the connect worker thread, everything runs on the
// thread that calls in (the launcher's UI thread, later the emulation
// thread); no lock is taken.
#pragma once

#include <cstddef>
#include <cstdint>

extern "C" {

enum : uint32_t {
    kLobbyDefaultPort = 8765,
    kLobbyMaxLobbies = 32,
    kLobbyMaxMembers = 8,
    kLobbyLanEndpoints = 4,
    kLobbyHandshakeBytes = 4096,
    kLobbyMaxTextFrame = 65535, // the 16-bit length; of a longer text only a lobby list's beginning is read
    // Room for the largest frame the reader takes, so that no message the
    // server may send (a list of 32 rows is well above 4 KiB) ends the link.
    kLobbyRxBytes = 4 + kLobbyMaxTextFrame,
    kLobbyOutTexts = 8,
    // The longest request, a signal with an escaped text of 4,094 characters
    // (and a lobby id of 39 escaped), fits; a text that would not is refused
    // rather than sent cut.
    kLobbyOutTextBytes = 4608,
    kLobbySignalEntries = 32,
    // Frames one pump takes in at most. No more signals than the ring holds
    // can arrive between two of the pump's hand-overs to the ICE probe.
    kLobbyPumpFrames = kLobbySignalEntries,
    kLobbySignalTextBytes = 2048,
    kLobbyTxBytes = 2 * (kLobbyMaxTextFrame + 8), // two of the largest frames the writer makes
};

struct LobbyBiosOffer {
    int32_t present;
    int32_t can_openbios;
    int32_t can_scph1001;
    int32_t prefer_openbios;
};

// Empty state: all zero but aspect 4:3, input delay 2, prediction 4.
struct LobbyMatchCaps {
    int32_t valid;
    int32_t aspect_num;
    int32_t aspect_den;
    int32_t turbo_loads;
    int32_t bios_hle;
    int32_t fast_boot;
    int32_t auto_skip_fmv;
    int32_t input_delay;
    int32_t input_prediction;
    int32_t force_input_relay;
    int32_t force_turn;
    int32_t rollback;
    int32_t multitap_analog;
    char language[16];
    char session_bios[16]; // "openbios", "scph1001" or empty
};

// One lobby of the list.
struct LobbyListEntry {
    char lobby_id[40];
    char name[64];
    char game_name[64];
    char game_version[32];
    int32_t player_count;
    int32_t max_slots;
    int32_t has_password;
    char host_endpoint[64];
    char lan_endpoints[kLobbyLanEndpoints][64];
    int32_t lan_endpoint_count;
    int32_t rtt_ms; // -1 when not measured
};

// One member of the current lobby.
struct LobbySlot {
    int32_t slot;
    char player_id[40];
    char display_name[64];
    int32_t ready;
    LobbyBiosOffer bios_offer;
};

struct LobbySignal {
    int32_t type;
    int32_t flag;
    char text[kLobbySignalTextBytes];
};

struct LobbyClient {
    int32_t sock;      // -1 when closed
    int32_t connected; // the worker's socket was adopted (TCP up, upgrade request sent)
    int32_t ws_open;   // the server answered 101; texts are written only while set
    char player_id[40];
    char display_name[64];
    char url_host[128];
    int32_t url_port;
    char peer_addr[64]; // the server's numeric address as the socket reports it
    char url_path[128];
    char hs_buf[kLobbyHandshakeBytes];
    uint64_t hs_len;
    uint8_t rx_buf[kLobbyRxBytes];
    uint64_t rx_len; // 0..kLobbyRxBytes
    uint64_t rx_skip; // bytes of a passed-over frame that have not arrived yet
    LobbyListEntry lobbies[kLobbyMaxLobbies];
    int32_t lobby_count;
    int32_t in_lobby;
    int32_t is_host;
    char host_player_id[40];
    char local_bind[64]; // the UDP endpoint sent as host_bind or guest_bind
    char game_name[64];
    char game_version[32]; // empty means "0.3.16"
    char disc_fp[65];
    // The room fields, cleared together: room_valid through last_error.
    int32_t room_valid;
    char lobby_id[40];
    int32_t session_id;
    int32_t local_slot;
    char host_endpoint[64];
    char guest_endpoint[64];
    char session_bind[64]; // local UDP bind of the game session
    char session_peer[64]; // where the game session sends
    int32_t player_count;
    int32_t max_slots;
    char last_error[64];
    LobbySlot slots[kLobbyMaxMembers];
    int32_t member_count;
    int32_t local_ready;
    int32_t all_ready;
    int32_t launch_pending; // an accepted launch the launcher has not taken yet
    LobbyMatchCaps caps;
    LobbyBiosOffer bios_offer; // the local player's, filled by the launcher
    char out_queue[kLobbyOutTexts][kLobbyOutTextBytes];
    int32_t out_count;
    LobbySignal signals[kLobbySignalEntries]; // inbound ICE signals, oldest at sig_head
    int32_t sig_head;
    int32_t sig_tail;
    int32_t sig_count;
    int32_t sig_accept;
    int32_t launched;
    // The TURN fields, cleared together: turn_ok through turn_requested.
    int32_t turn_ok;
    char stun_host[128];
    int32_t stun_port;
    char turn_host[128];
    int32_t turn_port;
    char turn_user[192];
    char turn_pass[128];
    uint32_t turn_ttl_secs;
    int64_t turn_received_at; // wall-clock seconds
    int32_t turn_requested;
    int32_t slot_rtt_ms[kLobbyMaxMembers]; // largest round trip per slot, -1 none
    uint64_t next_ping_ms;
    // Frame bytes the socket has not taken yet. A frame enters whole or not
    // at all, and what a full socket refuses leaves at a later pump, so the
    // stream never carries half a frame followed by another.
    uint8_t tx_buf[kLobbyTxBytes];
    uint64_t tx_len;
    int32_t secure; // the URL was "wss://": TLS under the WebSocket
};

extern LobbyClient g_lc;
// Lobby size sent with create; the host's start-up and the launcher set it.
extern int g_lobby_max_slots;
// The next lobby list is measured afresh (the launcher sets it when it asks).
extern bool g_list_rtt_on_next_list;

// ---- connection ------------------------------------------------------------------

// Starts an attempt at url (null: PSX_NET_LOBBY_URL, else the built-in
// default), "ws://" in clear or "wss://" over TLS with the server's
// certificate and name checked. 0 started or already connected or
// connecting; -2 the URL names no host, a host with userinfo, an IPv6
// literal or a port outside 1 to 65535 (last_error "bad_url"); -3 no worker
// thread.
int psx_lobby_connect(const char* url);
void psx_lobby_disconnect(void);
// The built-in lobby URL: "ws://", the build's lobby host and port 8765.
const char* psx_lobby_default_url(void);
void lobby_finish_connect_worker(void);
void lobby_client_reset_keep_identity(void);
// One text frame; mask 1 for a client. 0 sent, -1 refused or failed.
int onet_ws_write_text(int sock, const char* text, int mask);
// Writes every queued text when the WebSocket is open.
void flush_pending(void);
// Consumes up to max_frames complete frames received so far, oldest first,
// and dispatches their texts; the number consumed.
int drain_ws_pending(int max_frames);

// ---- requests (0 queued or written, -1 refused) ----------------------------------

int queue_list_request(void);
int psx_lobby_create(const char* name, const char* game_name, const char* game_version, const char* password,
                     const char* host_bind, const LobbyMatchCaps* caps);
int psx_lobby_join(const char* lobby_id, const char* password, const char* guest_bind);
int psx_lobby_leave(void);
int psx_lobby_kick(int slot);
int psx_lobby_move_member(int from_slot, int to_slot);
int psx_lobby_set_match_caps(const LobbyMatchCaps* caps);
int psx_lobby_set_ready(int ready);
int psx_lobby_request_start(const LobbyMatchCaps* caps);
int psx_lobby_send_signal(int type, int flag, const char* text);
// The BIOS every peer must run, "scph1001" or "openbios", into out.
int psx_lobby_settle_session_bios(char* out, size_t size);
// The launcher took the launch.
void psx_lobby_clear_launch_pending(void);

// ---- the pump ----------------------------------------------------------------------

void psx_lobby_pump(void);

// Optional clock for the client's deadlines and rate limits, in monotonic
// milliseconds; null reads the monotonic clock.
extern uint64_t (*g_lobby_clock_fn)(void* user);
extern void* g_lobby_clock_user;

} // extern "C"
