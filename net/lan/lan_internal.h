// What the LAN lobby's files and the netplay table share beyond the public
// header: the lobby record and its state file, the text protocol's writers
// and readers, the host's and guest's state and steps, the discovery table,
// the launcher's netplay choices and the start-up globals the table reads.
// Tests and fuzz targets reach the same pieces through here.
#pragma once

#include "net/lan/lan.h"
#include "net/lobby/lobby.h"

#include <netinet/in.h>

#include <cstddef>
#include <cstdint>
#include <string>

// ---- start-up globals the host defines (the table reads or writes them) ----

extern "C" {
extern char g_lnch_netplay_game_name[128];
extern char g_lnch_settings_path[1024];
extern char g_lnch_lobby_url[256];
extern int g_lnch_game_players;
extern int g_lnch_multitap_analog;
extern int g_force_digital_pads;
extern char g_session_disc_fp[65];
}

// ---- the LAN clock ----

// Milliseconds of the monotonic clock, or of the injected clock when set.
extern uint64_t (*g_lan_clock_fn)(void* user);
extern void* g_lan_clock_user;
// The LAN lobby's tick: the low 32 bits of the clock, never 0 (0 means "not
// yet" in the stored times). Differences are taken unsigned.
uint32_t ae_np_lan_ticks(void);

// ---- the lobby record and its file (lan_state.cpp) ----

enum : int {
    kLanMaxSeats = 8,
    kLanDefaultPort = 7777,
    kLanPortCount = 32, // 7777 to 7808: the ports a browse sweep asks
};

struct AeLanLobbyState {
    std::string lobby_name;
    std::string game_name;
    std::string endpoint;
    std::string host_name;  // kept in step with member_names[host_slot]
    std::string guest_name; // the first other member's name, derived
    std::string password;
    bool started = false;
    int32_t host_slot = 0;
    int32_t slot_count = 2;
    uint32_t session_id = 1;
    std::string member_names[kLanMaxSeats]; // empty: the seat is free
    std::string member_ids[kLanMaxSeats];
};

// A seat's BIOS offer.
struct LanSlotBios {
    int32_t known;
    int32_t prefer_openbios;
    int32_t can_openbios;
    int32_t can_scph1001;
};
inline constexpr LanSlotBios kLanSlotBiosUnknown = {0, 1, 1, 0};

// A network guest works on its copy of the roster instead of the file.
extern bool g_lnch_remote_lan;
extern AeLanLobbyState g_lnch_remote_lan_state;
extern std::string g_lnch_lan_player_id;
extern LanSlotBios g_lnch_lan_slot_bios[kLanMaxSeats];
// Where the player id's random bytes come from (tests point it elsewhere).
extern const char* g_lan_urandom_path;
// The folder of the state file when set, else the working folder (a fuzz
// target must not leave the folder its corpus paths are relative to).
extern const char* g_lan_state_folder;

// The working directory's "netplay_lan_lobby.txt".
std::string ae_np_lan_file(void);
// Fills a fresh record from the file (or the guest's copy); true when it has
// an endpoint. False, the record unchanged, when the file does not read. When
// start_message is given it gets, from the same read, the START that follows
// a started record (see below), else "".
bool ae_np_read_lan_state(AeLanLobbyState* st, std::string* start_message = nullptr);
// Writes a synchronised copy to the file (or the guest's copy); false when
// the file cannot be written, which keeps the old file whole.
bool ae_np_write_lan_state(const AeLanLobbyState& st);
void ae_np_lan_sync_legacy_names(AeLanLobbyState* st);
int ae_np_lan_find_slot_by_id(const AeLanLobbyState& st, const std::string& id);
int ae_np_lan_find_guest_slot_by_name(const AeLanLobbyState& st, const std::string& name);
std::string ae_np_lan_unique_display_name(const AeLanLobbyState& st, const char* wanted, int ignore_seat);
// Seats a new member or renames a returning one; the seat, or -1.
int ae_np_lan_seat_guest(AeLanLobbyState* st, const std::string& id, const char* wanted);
const std::string& ae_np_lan_local_player_id(void);
void ae_np_refresh_bios_offer(const char* bios_path);
void ae_np_lan_sync_local_slot_bios(void);
void ae_np_lan_atexit_cleanup(void);
// Registers the exit hook the first time it is asked.
void ae_np_lan_register_atexit(void);
// Occupied seats among the first min(slot_count, 8).
int ae_np_lan_member_count(const AeLanLobbyState& st);
// The storing rule of a received or local offer.
LanSlotBios ae_np_lan_known_bios(int prefer_openbios, int can_openbios, int can_scph1001);

// The file's text for a record (synchronised first), and the reading of a
// file's text into a fresh record; the reader never fails.
std::string ae_np_lan_state_text(const AeLanLobbyState& st);
void ae_np_lan_state_from_text(const std::string& text, AeLanLobbyState* st);

// A started lobby's file carries, after the record, the START message the
// host sent its network guests: an instance in the host's folder has no
// socket and learns the match values from there. Readers that stop after the
// record never see it; every other write leaves it out, and each of them
// clears `started`. The message is empty when the file holds none.
bool ae_np_write_lan_state_started(const AeLanLobbyState& st, const char* start_message);
std::string ae_np_lan_start_in_text(const std::string& text);

// Holds the state file's advisory lock from a read through the write that
// follows it, so that the host and the guests sharing its folder never lose
// each other's changes. Writers replace the file by a rename: a lock taken on
// a file that has been replaced meanwhile is let go and taken on the current
// one. A network guest's roster is in memory, and no file means no lock.
class LanStateLock {
public:
    LanStateLock();
    ~LanStateLock();
    LanStateLock(const LanStateLock&) = delete;
    LanStateLock& operator=(const LanStateLock&) = delete;

private:
    int fd_ = -1;
};

// ---- the text protocol (lan_protocol.cpp) ----

enum : int {
    kLanDatagramBytes = 1535, // a LAN lobby socket's receive buffer, without the NUL
    kLanProbeBytes = 63,
    kLanBrowseBytes = 1023,
    kLanBeaconBuffer = 768,
    kLanJoinBuffer = 448,
    kLanUpdate3Buffer = 1536,
    kLanUpdate4Buffer = 2048,
    kLanStartBuffer = 128,
    kLanLeaveBuffer = 160,
    // The longest display name a member has, and the longest id a join may
    // name (ids are 36 characters): eight seats of both fit every roster whole.
    kLanDisplayNameMax = 95,
    kLanMemberIdMax = 64,
};

// The messages without a variable part.
inline constexpr const char* kLanPingText = "ZUBL1 PING\n";
inline constexpr const char* kLanPongText = "ZUBL1 PONG\n";
inline constexpr const char* kLanBrowseText = "ZUBL1 BROWSE\n";
inline constexpr const char* kLanKickText = "ZUBL1 KICK\n";
inline constexpr const char* kLanErrBadPasswordText = "ZUBL1 ERR\nbad_password\n";
inline constexpr const char* kLanErrFullText = "ZUBL1 ERR\nfull\n";

// Datagrams one host pump reads at most: each may cost a read of the state
// file, and a sender that never pauses must not hold the launcher's frame;
// what waits beyond is read at the next pumps.
enum : int { kLanPumpDatagrams = 64 };

// Every message a LAN socket may receive, in the order a receiver checks them.
enum class LanMessage {
    none,
    ping,
    browse,
    join,
    join_older,
    leave,
    leave_older,
    update4,
    update3,
    update2,
    update1,
    start,
    kick,
    err,
    pong,
    beacon,
};
// The message a datagram's leading bytes name, and where its payload starts.
LanMessage ae_np_lan_message(const char* data, size_t length, const char** payload);

// The port of an endpoint text: the number after its last colon, 7777 when
// there is no colon or the number is outside 1 to 65535.
int ae_np_lan_endpoint_port(const std::string& endpoint);
// The address a message to an endpoint text goes to: the text before the
// last colon must be a dotted IPv4 address of 1 to 63 characters.
bool ae_np_lan_endpoint_address(const std::string& endpoint, sockaddr_in* out);
// "a.b.c.d:port".
std::string ae_np_lan_address_text(const sockaddr_in& address);
bool ae_np_lan_same_address(const sockaddr_in& a, const sockaddr_in& b);
// The id a host gives a member that joined in the older form.
std::string ae_np_lan_older_join_id(const sockaddr_in& from);

// Writers: each fills a NUL-terminated text into the buffer and returns the
// snprintf length (what was cut included); senders send the text's length.
int ae_np_lan_format_beacon(const AeLanLobbyState* st, char* buf, size_t size);
int ae_np_lan_format_join(char* buf, size_t size, const std::string& id, const char* name, const char* password);
// Appends the local BIOS offer to a join text, cut to what remains; left out
// when the join text already filled the buffer.
void ae_np_append_lan_bios_join(char* buf, size_t size);
int ae_np_lan_format_update3(const AeLanLobbyState& st, char* buf, size_t size);
int ae_np_lan_format_update4(const AeLanLobbyState& st, const LanSlotBios* bios, char* buf, size_t size);
int ae_np_lan_format_start(char* buf, size_t size, uint32_t session_id, int input_delay, int input_prediction,
                           int rollback, const char* session_bios);
int ae_np_lan_format_leave(char* buf, size_t size, const std::string& id);

// Readers of received texts (NUL-terminated datagrams, headers included).
bool ae_np_parse_lan_bios_tail(const char* tail, LanSlotBios* out);
struct LanJoinRequest {
    std::string id;
    std::string name;
    std::string password;
    LanSlotBios bios = kLanSlotBiosUnknown; // unknown without a tail that reads
};
// False for a join whose id is longer than kLanMemberIdMax; a longer name is
// cut to kLanDisplayNameMax bytes, never inside a UTF-8 character.
bool ae_np_lan_read_join(const char* text, const sockaddr_in& from, LanJoinRequest* out);
// The id (newer form) or display name (older form) a LEAVE names; empty for none.
std::string ae_np_lan_read_leave(const char* text);
// The rosters start as a copy of the receiver's; their seats are read anew.
bool ae_np_lan_parse_zubl4_update(const char* text, AeLanLobbyState* roster, LanSlotBios* bios);
bool ae_np_lan_parse_zubl3_update(const char* text, AeLanLobbyState* roster);
bool ae_np_lan_parse_zubl2_update(const char* text, AeLanLobbyState* roster);
// The oldest roster is applied in place.
bool ae_np_lan_apply_zubl1_update(const char* text, AeLanLobbyState* roster);
// Marks the roster started and takes the session id, the match values and
// the session BIOS a START carries.
void ae_np_lan_apply_start(const char* text, AeLanLobbyState* roster);
// "bad_password" or another refusal.
bool ae_np_lan_err_is_bad_password(const char* text);

// ---- host and guest (lan_lobby.cpp) ----

extern bool g_lnch_hosting_lan;
extern bool g_lnch_joined_lan;
extern std::string g_lnch_lan_endpoint;
extern int g_lnch_lan_udp;
extern int g_lnch_lan_my_slot;
extern bool g_lnch_lan_peer_ok[kLanMaxSeats];
extern sockaddr_in g_lnch_lan_peers[kLanMaxSeats];
extern uint32_t g_lnch_lan_join_pulse_ms;
extern uint32_t g_lnch_lan_beacon_announce_ms;
// The local port of the guest's last LAN socket, 0 before the first.
extern uint16_t g_lnch_lan_guest_port;

// A host sends START this many times: it closes its LAN socket as soon as it
// launches, so a lost START could not be repaired later. KICK likewise: a
// kicked guest that missed it would be seated again by its next join pulse,
// and the guest of a host that left would hear from nobody again.
enum : int { kLanStartCopies = 3, kLanKickCopies = 3 };

// The LAN socket bound to 0.0.0.0:port (a host's); opened when closed.
bool ae_np_lan_udp_ensure(int port);
// The LAN socket of a guest: on the port of its last one when that is free,
// else on one the system picks.
bool ae_np_lan_udp_ensure_unbound(void);
void ae_np_lan_udp_sendto(const sockaddr_in& to, const char* text);
void ae_np_lan_udp_close(void);

// The instance hosts or is a guest of a LAN lobby.
bool ae_np_lan_role(void);
// A network guest takes roster, start, kick and refusal only from its host.
bool ae_np_lan_from_host(const sockaddr_in& from);

int ae_np_lan_create(const char* lobby_name, char* endpoint, size_t endpoint_size, const char* password);
int ae_np_lan_join(const std::string& endpoint, const char* password);
void ae_np_lan_host_pump(void);
void ae_np_lan_guest_pump(void);
void ae_np_lan_host_datagram(const char* text, const sockaddr_in& from);
void ae_np_lan_guest_datagram(const char* text, const sockaddr_in& from);
void ae_np_lan_leave(void);
int ae_np_lan_kick(int seat);
int ae_np_lan_move(int a, int b);
int ae_np_lan_start(const OrbelLauncherCSettings* settings);
// LAN part of launch pending: prepares the launch once the lobby started.
bool ae_np_lan_launch_pending(void);
bool ae_np_lan_in_lobby(void);
int ae_np_lan_member_rows(void);
bool ae_np_lan_member_get(int index, OrbelLauncherCNetplayMember* out);
int ae_np_lan_seat_count(void);

// ---- discovery (lan_discovery.cpp) ----

enum : int {
    kLanDiscoveredMax = 16,
    kLanDiscoveredTtlMs = 8000,
};

struct LanDiscoveredLobby {
    char endpoint[64]; // the beacon's source address and the port it names
    char lobby_name[64];
    char game_name[64];
    int32_t member_count;
    int32_t slot_count;
    int32_t has_password;
    int32_t latency_ms; // 0 for the host's own lobby, -1 unknown
    int32_t input_delay;
    int32_t input_prediction;
    int32_t rollback;
    int32_t session_id;
    uint32_t last_seen_ms;
};

extern LanDiscoveredLobby g_lnch_lan_discovered[kLanDiscoveredMax];
extern int g_lnch_lan_discovered_n;
extern int g_lan_browse_sock;
extern uint32_t g_lan_browse_t0;
extern uint32_t g_lan_browse_deadline;
extern bool g_lan_browse_file_pending;
extern bool g_lnch_lan_latency_ms;

// A BEACON into an entry; false for any other shape. The key uses the
// source's address (null: line 3 as it stands).
bool ae_np_lan_read_beacon(const char* text, const sockaddr_in* from, LanDiscoveredLobby* out);
void ae_np_lan_discovered_upsert(const LanDiscoveredLobby& entry);
void ae_np_lan_discovered_prune(void);
void ae_np_lan_browse_start(uint32_t window_ms);
void ae_np_lan_browse_pump(void);
void ae_np_lan_file_promote_without_rtt(void);
bool ae_np_lan_list_visible(void);
// The LAN parts of the list request, count and rows.
void ae_np_lan_request_list(void);
int ae_np_lan_list_count(void);
bool ae_np_lan_list_get(int index, OrbelLauncherCNetplayLobby* out);
void ae_np_lan_browse_close(void);

// ---- the netplay table (netplay_table.cpp) ----

extern int g_lnch_lobby_input_delay;
extern int g_lnch_lobby_input_prediction;
extern int g_lnch_rollback;
extern int g_lnch_force_input_relay;
extern int g_lnch_force_turn;
// The BIOS offer last announced with set_ready in an online lobby.
extern int32_t s_last_offer[4];
// Where the public address echo is asked (host or host:port), when set.
inline constexpr const char* kLanIpEchoEnv = "PSX_NET_IP_ECHO";

// The address an echo service's answer (a NUL-terminated text) names: the
// first run of digits and dots in its body, at most 63 characters, written
// into buf ("%s", size bytes). False when that run is not an IPv4 address.
bool ae_np_external_ip_from_answer(const char* answer, char* buf, size_t size);
// Reads a settings record the way the table does; null gives the defaults.
LobbyMatchCaps ae_np_match_caps_from_settings(const OrbelLauncherCSettings* settings);
// Everything the LAN lobby and the table keep between calls back to its
// start: sockets closed, roles and tables cleared (tests).
void ae_np_netplay_reset(void);
