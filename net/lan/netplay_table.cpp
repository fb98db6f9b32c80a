// The launcher's netplay table: 45 slots through which the launcher, which
// knows nothing of lobbies, drives the online lobby client and the LAN
// lobby, reads their state into its fixed-size records, keeps its own match
// choices (input delay and prediction, rollback, relay and TURN forcing,
// multitap analog), stores the player name and lobby URL in settings.toml,
// lists local addresses, asks a public echo service for the external address
// and fills the launch record it returns to the host on Play.
//
// The lobby host of the built-in lobby URL and the echo service's host are
// settings of the build; PSX_NET_LOBBY_URL and PSX_NET_IP_ECHO ("host" or
// "host:port") override them at run time.
#include "net/lan/lan_internal.h"

#include "config/user_settings.h"
#include "net/lobby/lobby_internal.h"
#include "net/onet/onet.h"
#include "runtime/core/env_switch.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <functional>
#include <vector>

#ifndef CORVALITH_IP_ECHO_DEFAULT_HOST
// Without a host from the build, ae_np_external_ip asks the local machine, so it fails unless
// something answers on port 80 there or PSX_NET_IP_ECHO names another host.
#define CORVALITH_IP_ECHO_DEFAULT_HOST "localhost"
#endif

extern "C" {

// The host's start-up owns these; the defaults serve programs built without it.
__attribute__((weak)) char g_lnch_netplay_game_name[128];
// While this is empty, save_netplay_setting returns at once: the player name and lobby URL then
// last for this run and no file is touched.
__attribute__((weak)) char g_lnch_settings_path[1024];
__attribute__((weak)) char g_lnch_lobby_url[256];
__attribute__((weak)) int g_lnch_game_players = 2;
__attribute__((weak)) int g_lnch_multitap_analog = 1;
__attribute__((weak)) int g_force_digital_pads = 0;
// Holds 64 digits and a terminator. set_disc_fp copies it into the lobby client, where any other
// length or a character that is not hexadecimal turns into an empty fingerprint.
__attribute__((weak)) char g_session_disc_fp[65];

// Written through set_session_bios, which leaves it as "openbios", "scph1001" or empty.
char g_lnch_session_bios[16];
// A launch waiting here wins over the online room in ae_np_fill_launch as long as its valid field
// is set. ae_np_clear_launch_pending empties it, so that the same match is not launched twice.
OrbelLauncherCNetplayLaunch g_lnch_pending_direct_launch;

} // extern "C"

// The launcher's own match choices start here. ae_np_netplay_reset repeats these starting values,
// so a changed default has to be changed there too.
int g_lnch_lobby_input_delay = 2;
int g_lnch_lobby_input_prediction = 4;
int g_lnch_rollback = 1;
int g_lnch_force_input_relay = 0;
int g_lnch_force_turn = 0;
// The BIOS offer last sent with a ready, in the order present, can_openbios, can_scph1001,
// prefer_openbios. A 0 in the first place means that nothing has been sent yet, and makes
// ae_np_pump send.
int32_t s_last_offer[4];

uint64_t (*g_lan_clock_fn)(void* user) = nullptr;
void* g_lan_clock_user = nullptr;

// Keeps the low 32 bits of the clock, so a millisecond count wraps after about 49.7 days: measure
// a span by unsigned subtraction, not by comparing two ticks. A count of 0 comes back as 1, which
// leaves 0 free to mean that no time is set.
uint32_t ae_np_lan_ticks(void)
{
    const uint32_t t = uint32_t(g_lan_clock_fn ? g_lan_clock_fn(g_lan_clock_user) : onet_os_monotonic_ms());
    return t ? t : 1;
}

namespace {

constexpr const char* kClientVersion = "0.3.16";
constexpr int kEchoTimeoutSeconds = 3;
constexpr int kOnlinePortTries = 32;

bool is_session_bios(const char* text)
{
    return strcmp(text, "openbios") == 0 || strcmp(text, "scph1001") == 0;
}

// Clears the name before checking the new one, so an unknown name ends as an empty one and not as
// the previous match's. For the same reason text must not point into g_lnch_session_bios itself.
void set_session_bios(const char* text)
{
    g_lnch_session_bios[0] = '\0';
    if (is_session_bios(text)) lobby_copy(g_lnch_session_bios, sizeof g_lnch_session_bios, text);
}

bool online_host(void)
{
    return g_lc.in_lobby && g_lc.is_host;
}

// The launcher shows its own choices in a LAN role or before an online
// lobby's host has sent its match values.
bool own_match_values(void)
{
    // The getters of the match values choose by this between the g_lnch_ variables and g_lc.caps.
    // In an online lobby with valid caps they show the host's values, even on a guest whose own
    // choices differ.
    return ae_np_lan_role() || !g_lc.caps.valid;
}

const char* url_without_stored(void)
{
    const char* env = psx_env_text("PSX_NET_LOBBY_URL");
    return env ? env : psx_lobby_default_url();
}

// Changes the [netplay] table of settings.toml. A file that does not parse or
// cannot be read is the user's to mend: it is left as it is.
void save_netplay_setting(const std::function<void(CorvalithV4::UserSettings&)>& change)
{
    if (!g_lnch_settings_path[0]) return;
    // The file is loaded again for each change, so that the change is laid over what it holds now
    // and not over values from an earlier load.
    CorvalithV4::UserSettings u = CorvalithV4::load_user_settings(g_lnch_settings_path);
    if (u.syntax_error || !u.read_error.empty()) return;
    change(u);
    CorvalithV4::save_user_settings(g_lnch_settings_path, u);
}

// The disc fingerprint the lobby sends: 64 hexadecimal digits, lower-cased,
// or nothing.
void set_disc_fp(void)
{
    // The length is bounded by the array, so a fingerprint that fills it without a terminator is
    // not read past its end; it counts 65 characters and is refused.
    const size_t n = strnlen(g_session_disc_fp, sizeof g_session_disc_fp);
    bool hex = n == 64;
    for (size_t i = 0; hex && i < n; ++i) hex = isxdigit(static_cast<unsigned char>(g_session_disc_fp[i])) != 0;
    // Writes every byte of the target, so nothing of a longer earlier fingerprint stays behind. It
    // is all or nothing: 63 good digits make hex false and the whole field zero.
    for (size_t i = 0; i < sizeof g_lc.disc_fp; ++i)
        g_lc.disc_fp[i] = hex && i < n ? char(tolower(static_cast<unsigned char>(g_session_disc_fp[i]))) : '\0';
}

void set_identity(void)
{
    lobby_copy(g_lc.game_name, sizeof g_lc.game_name, g_lnch_netplay_game_name);
    // A version that is already set stays; the built-in one fills an empty field.
    if (!g_lc.game_version[0]) lobby_copy(g_lc.game_version, sizeof g_lc.game_version, kClientVersion);
    set_disc_fp();
    // Brings the game's player count into 2 to 8: a game for 1 player still gets 2 seats, and 12
    // becomes 8. online_create sets its own value of 2 later.
    g_lobby_max_slots = std::clamp(g_lnch_game_players, 2, 8);
}

// Leaves any LAN role for the online lobby.
void tear_down_lan_role(bool remove_state_file)
{
    // The file must go while g_lnch_hosting_lan is still set. Once the flag is cleared below,
    // neither this test nor ae_np_lan_atexit_cleanup would remove it. An instance that merely
    // joined does not delete the host's file.
    if (remove_state_file && g_lnch_hosting_lan) unlink(ae_np_lan_file().c_str());
    ae_np_lan_udp_close();
    // With g_lnch_remote_lan cleared, ae_np_read_lan_state goes back to the state file; the record
    // held in memory for the remote case is emptied along with it.
    g_lnch_hosting_lan = g_lnch_joined_lan = g_lnch_remote_lan = false;
    g_lnch_remote_lan_state = AeLanLobbyState{};
    g_lnch_lan_endpoint.clear();
}

// Tries the port by binding a short-lived socket to every IPv4 interface, then closes it so that
// the session can bind the port itself. A socket that cannot be made counts as a taken port. The
// port must be below 65536: the cast would cut 65536 to 0, for which bind picks a port of its own
// and succeeds.
bool udp_port_free(int port)
{
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    a.sin_port = htons(uint16_t(port));
    const bool ok = bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0;
    close(fd);
    return ok;
}

// Builds the list anew on every call and keeps the order of the enumeration, because
// ae_np_local_ip shows the first row as the machine's address.
std::vector<OrbelLauncherCNetplayLocalAddress> local_addresses(void)
{
    constexpr int kMax = 32;
    ONetIpv4Addr found[kMax];
    // The cap keeps the loop inside found even if the returned count is larger than the array; a
    // count of 0 or less gives an empty list.
    const int n = std::min(onet_ipv4_enumerate(found, kMax), kMax);
    std::vector<OrbelLauncherCNetplayLocalAddress> kept;
    for (int i = 0; i < n; ++i) {
        const char* text = found[i].address;
        uint32_t ip = 0;
        if (!text[0] || !strcmp(text, "0.0.0.0") || !strcmp(text, "127.0.0.1")) continue;
        // ip is classed only after the text has parsed, since it holds no address before that.
        // Text that does not parse is not dropped here.
        if (lobby_parse_dotted_quad(text, &ip) && onet_ipv4_address_class(ip) == 4) continue;
        // An address found on two interfaces is listed once, under the label of the first.
        if (std::any_of(kept.begin(), kept.end(), [&](const auto& k) { return !strcmp(k.address, text); })) continue;
        OrbelLauncherCNetplayLocalAddress row{};
        lobby_copy(row.address, sizeof row.address, text);
        lobby_copy(row.label, sizeof row.label, found[i].interface_name);
        kept.push_back(row);
    }
    return kept;
}

// ---- the slots --------------------------------------------------------------------

const char* ae_np_default_url(void*)
{
    // The stored URL comes first, then PSX_NET_LOBBY_URL, then the built-in one. ae_np_connect
    // uses this same choice, so what the launcher shows is what it connects to.
    return g_lnch_lobby_url[0] ? g_lnch_lobby_url : url_without_stored();
}

void ae_np_set_lobby_url(void*, const char* url)
{
    // A copy is needed: ae_np_default_url may return g_lnch_lobby_url itself, which the next line
    // overwrites, and the comparison after it would then find no change.
    char before[sizeof g_lnch_lobby_url];
    lobby_copy(before, sizeof before, ae_np_default_url(nullptr));
    // An empty URL does not clear the field but puts the environment's or the built-in URL in it.
    lobby_copy(g_lnch_lobby_url, sizeof g_lnch_lobby_url, url && url[0] ? url : url_without_stored());
    // The launcher connects only when no connection is up: one to the server
    // of another URL ends, or the list would go on coming from there.
    if (strcmp(before, g_lnch_lobby_url) != 0 && g_lc.connected && g_lc.sock >= 0) psx_lobby_disconnect();
    save_netplay_setting([](CorvalithV4::UserSettings& u) {
        if (!g_lnch_lobby_url[0]) return;
        u.has_lobby_url = true;
        u.lobby_url = g_lnch_lobby_url;
    });
}

void ae_np_connect(void*)
{
    set_identity();
    psx_lobby_connect(ae_np_default_url(nullptr));
    // The connect resets the client's room; what the launcher said stays.
    set_identity();
}

int ae_np_connected(void*)
{
    return g_lc.sock >= 0 && g_lc.connected;
}

// The online client and the LAN browser are pumped in every role; after that one role gets its
// turn. A LAN role returns before the online ready below. A guest that joined through the shared
// state file has no guest pump to run, since g_lnch_remote_lan is false for it.
void ae_np_pump(void*)
{
    psx_lobby_pump();
    ae_np_lan_browse_pump();
    if (g_lnch_hosting_lan) {
        ae_np_lan_host_pump();
        return;
    }
    if (g_lnch_joined_lan) {
        if (g_lnch_remote_lan) ae_np_lan_guest_pump();
        return;
    }
    if (!g_lc.in_lobby) return;
    // The server hears the offer with every ready, and the member is marked
    // ready again whenever the lobby says it is not.
    ae_np_refresh_bios_offer(nullptr);
    const LobbyBiosOffer& o = g_lc.bios_offer;
    if (s_last_offer[0] == 0 || o.can_openbios != s_last_offer[1] || o.can_scph1001 != s_last_offer[2] ||
        o.prefer_openbios != s_last_offer[3] || !g_lc.local_ready) {
        psx_lobby_set_ready(1);
        s_last_offer[0] = o.present;
        s_last_offer[1] = o.can_openbios;
        s_last_offer[2] = o.can_scph1001;
        s_last_offer[3] = o.prefer_openbios;
    }
}

void ae_np_set_player_name(void*, const char* name)
{
    lobby_copy(g_lc.display_name, sizeof g_lc.display_name, name && name[0] ? name : "Player");
    // An empty name shows as "Player" for this run but is not saved, so the name in settings.toml
    // stays.
    if (!name || !name[0]) return;
    save_netplay_setting([name](CorvalithV4::UserSettings& u) {
        u.has_player_name = true;
        u.player_name = name;
    });
}

const char* ae_np_player_name(void*)
{
    return g_lc.display_name;
}

void ae_np_request_list(void*)
{
    ae_np_lan_request_list();
    g_list_rtt_on_next_list = true;
    queue_list_request();
    // Before the WebSocket is open the request just stays in the queue.
    if (g_lc.ws_open) flush_pending();
}

int ae_np_list_count(void*)
{
    return g_lc.lobby_count + ae_np_lan_list_count();
}

// Rows of both lists share one index, online ones first. With 3 online lobbies, index 2 is the
// last of them and index 4 is LAN row 1. The upper bound is left to ae_np_lan_list_get.
// ae_np_list_count must add the two lists in the same way.
int ae_np_list_get(void*, int index, OrbelLauncherCNetplayLobby* out)
{
    if (!out || index < 0) return 0;
    if (index >= g_lc.lobby_count) return ae_np_lan_list_get(index - g_lc.lobby_count, out);
    const LobbyListEntry& e = g_lc.lobbies[index];
    lobby_copy(out->id, sizeof out->id, e.lobby_id);
    lobby_copy(out->name, sizeof out->name, e.name);
    lobby_copy(out->game, sizeof out->game, e.game_name);
    lobby_copy(out->version, sizeof out->version, e.game_version);
    out->players = e.player_count;
    out->max_players = e.max_slots;
    out->locked = e.has_password;
    out->latency_ms = e.rtt_ms;
    return 1;
}

int ae_np_local_ip(void*, char* buf, size_t size)
{
    if (!buf || size == 0) return 0;
    const auto kept = local_addresses();
    // With no usable address the buffer gets a text to show, while the result of 0 tells the
    // caller that it is not an address.
    snprintf(buf, size, "%s", kept.empty() ? "Unavailable" : kept.front().address);
    return !kept.empty();
}

// Asks the echo service over plain HTTP for the address it sees us from.
// Blocks the calling thread for up to two 3-second timeouts plus the lookup.
int ae_np_external_ip(void*, char* buf, size_t size)
{
    if (!buf || size == 0) return 0;
    std::string host = CORVALITH_IP_ECHO_DEFAULT_HOST;
    std::string port = "80";
    if (const char* env = psx_env_text(kLanIpEchoEnv)) {
        host = env;
        // Splits at the last colon: "echo:8080" becomes host "echo" and port "8080", while "echo"
        // alone keeps port 80.
        const size_t colon = host.rfind(':');
        if (colon != std::string::npos) {
            port = host.substr(colon + 1);
            host.resize(colon);
        }
    }
    addrinfo hints{};
    // IPv4 is asked for because the service reports the address the connection came from, and
    // ae_np_external_ip_from_answer accepts nothing but a dotted quad.
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (getaddrinfo(host.c_str(), port.c_str(), &hints, &found) != 0 || !found) return 0;
    const int fd = socket(found->ai_family, found->ai_socktype | SOCK_CLOEXEC, found->ai_protocol);
    if (fd < 0) {
        freeaddrinfo(found);
        return 0;
    }
    const timeval timeout{kEchoTimeoutSeconds, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    // On Linux the send timeout also limits connect, so it has to be set before connecting;
    // otherwise an unreachable host could hold the caller for much longer.
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    const bool connected = connect(fd, found->ai_addr, found->ai_addrlen) == 0;
    freeaddrinfo(found);
    if (!connected) {
        close(fd);
        return 0;
    }
    const std::string request = "GET / HTTP/1.1\r\nHost: " + host +
                                "\r\nUser-Agent: corvalith-netplay/1.0\r\nConnection: close\r\n\r\n";
    // MSG_NOSIGNAL keeps a connection closed by the other side from ending the process with
    // SIGPIPE. A failed send needs no test of its own: the recv after it then brings no usable
    // answer.
    send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    char answer[1024];
    // One byte is left free for the terminator that the parser's string functions need.
    const ssize_t n = recv(fd, answer, sizeof answer - 1, 0);
    close(fd);
    if (n <= 0) return 0;
    answer[n] = '\0';
    return ae_np_external_ip_from_answer(answer, buf, size);
}

// Finds a free UDP port from the endpoint's own upwards, writes the endpoint really used back to
// the caller, and creates the online lobby with it. A non-null endpoint must have room for 96
// bytes. The result is -4 when no port or no valid endpoint is found, else that of
// psx_lobby_create.
int online_create(const char* lobby_name, char* endpoint, const char* password, const OrbelLauncherCSettings* settings)
{
    std::string ep = endpoint && endpoint[0] ? endpoint : "0.0.0.0:7777";
    const int base = ae_np_lan_endpoint_port(ep);
    int port = -1;
    for (int k = 0; k < kOnlinePortTries && port < 0; ++k) {
        // Stops at the end of the port range: from 65530 the ports up to 65535 are tried and the
        // next step gives up, before udp_port_free could cut the number to 0.
        if (base + k >= 65536) return -4;
        if (udp_port_free(base + k)) port = base + k;
    }
    if (port < 0) return -4;
    if (port != base) {
        const size_t colon = ep.rfind(':');
        std::string host;
        if (colon != std::string::npos && colon >= 1 && colon <= 63)
            host = ep.substr(0, colon);
        else if (ep.empty() || ep[0] == ':')
            host = "0.0.0.0";
        else
            return -4;
        ep = host + ":" + std::to_string(port);
        // 95 characters and the terminator are what the 96 bytes written back below can hold.
        if (ep.size() > 95) return -4;
    }
    if (endpoint) snprintf(endpoint, 96, "%s", ep.c_str());
    // Comes after every check that can return -4, so a failed attempt leaves a running LAN lobby
    // and its state file alone.
    tear_down_lan_role(true);
    g_lobby_max_slots = 2;
    set_disc_fp();
    const LobbyMatchCaps caps = ae_np_match_caps_from_settings(settings);
    return psx_lobby_create(lobby_name && lobby_name[0] ? lobby_name : "Netplay Lobby", g_lnch_netplay_game_name,
                            lobby_client_version(), password ? password : "", ep.c_str(), &caps);
}

int ae_np_create(void*, const char* lobby_name, char* endpoint, const char* password,
                 const OrbelLauncherCSettings* settings, int lan_only, int)
{
    // 96 is the size the caller's endpoint buffer must have, the same that online_create writes
    // into.
    if (lan_only) return ae_np_lan_create(lobby_name, endpoint, 96, password);
    return online_create(lobby_name, endpoint, password, settings);
}

int ae_np_join(void*, const char* lobby_id, const char* password, char* guest_bind)
{
    // LAN rows are joined by an id that starts with "lan:"; the rest after those 4 characters is
    // what the LAN side looks up.
    if (lobby_id && strncmp(lobby_id, "lan:", 4) == 0) return ae_np_lan_join(lobby_id + 4, password);
    const char* colon = guest_bind ? strrchr(guest_bind, ':') : nullptr;
    std::string bind;
    if (guest_bind && guest_bind[0] && colon && atoi(colon + 1) != 0) {
        bind = guest_bind;
    } else {
        bind = "0.0.0.0:7778";
        if (guest_bind) snprintf(guest_bind, 64, "%s", bind.c_str());
    }
    tear_down_lan_role(false);
    set_disc_fp();
    return psx_lobby_join(lobby_id ? lobby_id : "", password ? password : "", bind.c_str());
}

void ae_np_leave(void*)
{
    ae_np_lan_leave();
    psx_lobby_leave();
}

int ae_np_in_lobby(void*)
{
    return ae_np_lan_in_lobby();
}

int ae_np_is_host(void*)
{
    // The LAN roles are asked first because g_lc.is_host speaks for the online lobby alone.
    if (g_lnch_joined_lan) return 0;
    if (g_lnch_hosting_lan) return 1;
    return g_lc.is_host != 0;
}

int ae_np_member_count(void*)
{
    if (ae_np_lan_role()) return ae_np_lan_member_rows();
    // Inside an online lobby the count is at least 1, even while the member list is empty.
    // ae_np_member_get still returns 0 for that row, so callers must check its result.
    return g_lc.in_lobby ? std::max(g_lc.member_count, 1) : g_lc.member_count;
}

int ae_np_member_get(void*, int index, OrbelLauncherCNetplayMember* out)
{
    if (ae_np_lan_role()) return ae_np_lan_member_get(index, out);
    if (!out || index < 0 || index >= g_lc.member_count) return 0;
    const LobbySlot& m = g_lc.slots[index];
    out->seat = m.slot;
    lobby_copy(out->name, sizeof out->name, m.display_name);
    out->ready = m.ready;
    // The test for an empty id matters: a seat without one would otherwise equal a host id that is
    // not known yet and be shown as the host. The same holds for is_local below.
    out->is_host = m.player_id[0] && strcmp(m.player_id, g_lc.host_player_id) == 0;
    out->is_local = m.player_id[0] && strcmp(m.player_id, g_lc.player_id) == 0;
    // -1 stands for no latency. The range check also keeps a seat number outside 0 to 7 from
    // indexing slot_rtt_ms.
    out->latency_ms = out->is_local || m.slot < 0 || m.slot > 7 ? -1 : g_lc.slot_rtt_ms[m.slot];
    out->bios_known = m.bios_offer.present;
    out->has_scph1001 = m.bios_offer.can_scph1001;
    out->uses_openbios = m.bios_offer.prefer_openbios;
    return 1;
}

int ae_np_move_member(void*, int from_seat, int to_seat)
{
    // Seat 0 can be neither moved nor moved onto, in both kinds of lobby.
    if (from_seat <= 0 || to_seat <= 0 || from_seat == to_seat) return -1;
    if (g_lnch_hosting_lan) return ae_np_lan_move(from_seat, to_seat);
    if (!g_lnch_joined_lan && online_host()) return psx_lobby_move_member(from_seat, to_seat);
    return -1;
}

int ae_np_local_ready(void*)
{
    return g_lc.local_ready;
}

int ae_np_all_ready(void*)
{
    return g_lc.all_ready && g_lc.in_lobby && g_lc.player_count >= 2;
}

// In an online lobby a withdrawn ready does not last: the next ae_np_pump that sees local_ready at
// 0 sends ready again.
void ae_np_set_ready(void*, int ready)
{
    if (ready) ae_np_refresh_bios_offer(nullptr);
    psx_lobby_set_ready(ready);
}

int ae_np_request_start(void*, const OrbelLauncherCSettings* settings)
{
    if (g_lnch_hosting_lan) return ae_np_lan_start(settings);
    if (!g_lc.is_host) return -1;
    ae_np_refresh_bios_offer(settings && settings->bios_path[0] ? settings->bios_path : nullptr);
    psx_lobby_set_ready(1);
    // The order counts from here: the settings give the match values, the settled BIOS name is
    // written into them, and the finished set is sent with the start. This machine takes its own
    // session BIOS from the same text, so it matches what was sent.
    LobbyMatchCaps caps = ae_np_match_caps_from_settings(settings);
    psx_lobby_settle_session_bios(caps.session_bios, sizeof caps.session_bios);
    set_session_bios(caps.session_bios);
    printf("corvalith: lobby settled session BIOS = %s\n", caps.session_bios[0] ? caps.session_bios : "openbios");
    fflush(stdout);
    return psx_lobby_request_start(&caps);
}

int ae_np_launch_pending(void*)
{
    return ae_np_lan_launch_pending();
}

void ae_np_clear_launch_pending(void*)
{
    g_lnch_pending_direct_launch = OrbelLauncherCNetplayLaunch{};
    psx_lobby_clear_launch_pending();
}

// Fills the launch record from a waiting direct launch or else from the online room. It returns 0
// and leaves the record alone when neither is ready. For the online room it sets single fields and
// does not clear the others, so the caller should pass an emptied record.
int ae_np_fill_launch(void*, OrbelLauncherCNetplayLaunch* out)
{
    if (!out) return 0;
    if (g_lnch_pending_direct_launch.valid) {
        *out = g_lnch_pending_direct_launch;
        return 1;
    }
    const LobbyMatchCaps& caps = g_lc.caps;
    if (!g_lc.room_valid || !caps.valid) return 0;
    out->valid = 1;
    out->local_slot = g_lc.local_slot;
    out->input_player = -1;
    lobby_copy(out->bind, sizeof out->bind, g_lc.session_bind);
    lobby_copy(out->peer, sizeof out->peer, g_lc.session_peer);
    out->session_id = uint32_t(g_lc.session_id);
    out->input_delay = caps.input_delay;
    out->input_prediction = std::clamp(caps.input_prediction, 2, 16);
    out->slot_count = 2;
    out->player_count = 2;
    uint32_t mask = 0;
    // The seat check keeps the shift within 32 bits, as a larger or negative shift is undefined.
    for (int i = 0; i < g_lc.member_count && i < int(kLobbyMaxMembers); ++i)
        if (g_lc.slots[i].slot >= 0 && g_lc.slots[i].slot < 32) mask |= 1u << g_lc.slots[i].slot;
    if (g_lc.local_slot >= 0 && g_lc.local_slot < 32) mask |= 1u << g_lc.local_slot;
    // A launch has two seats, so higher bits are dropped: members in seats 0 and 4 give 17, of
    // which 1 is left. If nothing is left, both seats count as occupied.
    mask &= 3;
    out->occupied_mask = int32_t(mask ? mask : 3);
    out->force_turn = caps.force_turn != 0;
    out->rollback = caps.valid && caps.rollback != 0;
    out->force_input_relay = 0;
    if (!ae_np_lan_role()) {
        out->force_input_relay = caps.force_input_relay != 0;
        // The relay is also forced when host and guest report the same endpoint. Two empty
        // endpoints would be equal as well, hence the test that the host's is known.
        if (!out->force_input_relay && g_lc.host_endpoint[0] && strcmp(g_lc.host_endpoint, g_lc.guest_endpoint) == 0) {
            // Both ends behind one address cannot reach each other directly.
            out->force_input_relay = 1;
            fprintf(stderr, "corvalith: launch force_input_relay inferred (host_endpoint==guest_endpoint=%s)\n",
                    lobby_printable(g_lc.host_endpoint).c_str());
        }
    }
    // An empty name leaves the session BIOS settled earlier in place, which set_session_bios would
    // have cleared.
    if (caps.session_bios[0]) set_session_bios(caps.session_bios);
    return 1;
}

int ae_np_local_address_get(void*, int index, OrbelLauncherCNetplayLocalAddress* out)
{
    if (!out || index < 0) return 0;
    *out = OrbelLauncherCNetplayLocalAddress{};
    // Addresses are looked up again for every index, so an interface that comes or goes between
    // two calls can shift the rows.
    const auto kept = local_addresses();
    if (size_t(index) >= kept.size()) return 0;
    *out = kept[size_t(index)];
    return out->address[0] != '\0';
}

int ae_np_kick_member(void*, int seat)
{
    if (g_lnch_hosting_lan) return ae_np_lan_kick(seat);
    if (!g_lnch_joined_lan && online_host()) return psx_lobby_kick(seat);
    return -1;
}

const char* ae_np_last_error(void*)
{
    // Null means no error. The text lies in the client's own buffer, so it changes with the next
    // error or clear.
    return g_lc.last_error[0] ? g_lc.last_error : nullptr;
}

void ae_np_clear_last_error(void*)
{
    g_lc.last_error[0] = '\0';
}

// ---- match values ----

// An online host sends its choices to the lobby whenever one changes.
void send_match_values(void)
{
    if (!online_host()) return;
    LobbyMatchCaps caps{};
    if (g_lc.caps.valid) {
        // Starting from the current values keeps those that have no setter here, such as the
        // aspect and language; the choices below then replace their own fields. Before there are
        // valid values the aspect starts at 4:3.
        caps = g_lc.caps;
    } else {
        caps.aspect_num = 4;
        caps.aspect_den = 3;
    }
    caps.valid = 1;
    caps.input_delay = std::clamp(g_lnch_lobby_input_delay, 2, 20);
    caps.input_prediction = std::clamp(g_lnch_lobby_input_prediction, 2, 16);
    caps.force_input_relay = g_lnch_force_input_relay != 0;
    caps.force_turn = g_lnch_force_turn != 0;
    caps.rollback = g_lnch_rollback != 0;
    caps.multitap_analog = g_lnch_multitap_analog != 0;
    psx_lobby_set_match_caps(&caps);
}

int ae_np_input_delay_get(void*)
{
    // The clamp covers the host's value too, since it comes from the lobby and need not have
    // passed the setter.
    return std::clamp(own_match_values() ? g_lnch_lobby_input_delay : g_lc.caps.input_delay, 2, 20);
}

// On a guest this changes just the guest's own choice: send_match_values returns without sending,
// and the getter goes on showing the host's value.
void ae_np_input_delay_set(void*, int frames)
{
    g_lnch_lobby_input_delay = std::clamp(frames, 2, 20);
    send_match_values();
}

int ae_np_force_input_relay_get(void*)
{
    return (own_match_values() ? g_lnch_force_input_relay : g_lc.caps.force_input_relay) != 0;
}

void ae_np_force_input_relay_set(void*, int on)
{
    g_lnch_force_input_relay = on != 0;
    send_match_values();
}

int ae_np_lobby_max_slots(void*)
{
    if (ae_np_lan_role()) return ae_np_lan_seat_count();
    // Counts below 3, including 0 when no size is known, are shown as 2 seats; 0 is kept for being
    // in no lobby.
    if (g_lc.in_lobby) return g_lc.max_slots < 3 ? 2 : g_lc.max_slots;
    return 0;
}

int ae_np_force_turn_get(void*)
{
    return (own_match_values() ? g_lnch_force_turn : g_lc.caps.force_turn) != 0;
}

void ae_np_force_turn_set(void*, int on)
{
    if (ae_np_lan_role()) return; // a LAN match has no relay to force
    g_lnch_force_turn = on != 0;
    send_match_values();
}

int ae_np_rollback_get(void*)
{
    return (own_match_values() ? g_lnch_rollback : g_lc.caps.rollback) != 0;
}

void ae_np_rollback_set(void*, int on)
{
    g_lnch_rollback = on != 0;
    send_match_values();
}

int ae_np_input_prediction_get(void*)
{
    return std::clamp(own_match_values() ? g_lnch_lobby_input_prediction : g_lc.caps.input_prediction, 2, 16);
}

void ae_np_input_prediction_set(void*, int frames)
{
    g_lnch_lobby_input_prediction = std::clamp(frames, 2, 16);
    send_match_values();
}

int ae_np_multitap_analog_get(void*)
{
    // Forced digital pads win over every choice, including the one an online host sent.
    if (g_force_digital_pads) return 0;
    return (own_match_values() ? g_lnch_multitap_analog : g_lc.caps.multitap_analog) != 0;
}

void ae_np_multitap_analog_set(void*, int on)
{
    g_lnch_multitap_analog = on != 0 && !g_force_digital_pads;
    send_match_values();
}

int ae_np_connecting(void*)
{
    // A worker that has finished but whose done flag is still set counts as connecting, so there
    // is no gap between the end of the thread and the use of its result.
    return g_lc_tcp_connecting || g_connect_thread_valid || g_connect_worker_done.load(std::memory_order_acquire) != 0;
}

} // namespace

extern "C" {

// The initializers must stay in the order in which the structure declares its members, as C++
// requires.
OrbelLauncherCNetplayCallbacks g_lnch_netplay_callbacks = {
    .ctx = nullptr,
    .default_url = ae_np_default_url,
    .set_lobby_url = ae_np_set_lobby_url,
    .connect = ae_np_connect,
    .connected = ae_np_connected,
    .pump = ae_np_pump,
    .set_player_name = ae_np_set_player_name,
    .player_name = ae_np_player_name,
    .request_list = ae_np_request_list,
    .list_count = ae_np_list_count,
    .list_get = ae_np_list_get,
    .local_ip = ae_np_local_ip,
    .external_ip = ae_np_external_ip,
    .create = ae_np_create,
    .join = ae_np_join,
    .leave = ae_np_leave,
    .in_lobby = ae_np_in_lobby,
    .is_host = ae_np_is_host,
    .member_count = ae_np_member_count,
    .member_get = ae_np_member_get,
    .move_member = ae_np_move_member,
    .local_ready = ae_np_local_ready,
    .all_ready = ae_np_all_ready,
    .set_ready = ae_np_set_ready,
    .request_start = ae_np_request_start,
    .launch_pending = ae_np_launch_pending,
    .clear_launch_pending = ae_np_clear_launch_pending,
    .fill_launch = ae_np_fill_launch,
    .local_address_get = ae_np_local_address_get,
    .kick_member = ae_np_kick_member,
    .last_error = ae_np_last_error,
    .clear_last_error = ae_np_clear_last_error,
    .input_delay_get = ae_np_input_delay_get,
    .input_delay_set = ae_np_input_delay_set,
    .force_input_relay_get = ae_np_force_input_relay_get,
    .force_input_relay_set = ae_np_force_input_relay_set,
    .lobby_max_slots = ae_np_lobby_max_slots,
    .force_turn_get = ae_np_force_turn_get,
    .force_turn_set = ae_np_force_turn_set,
    .rollback_get = ae_np_rollback_get,
    .rollback_set = ae_np_rollback_set,
    .input_prediction_get = ae_np_input_prediction_get,
    .input_prediction_set = ae_np_input_prediction_set,
    .multitap_analog_get = ae_np_multitap_analog_get,
    .multitap_analog_set = ae_np_multitap_analog_set,
    .connecting = ae_np_connecting,
    // The lobby kinds, lobby mods and seat requests are not offered.
    .reserved_46 = nullptr,
    .reserved_47 = nullptr,
    .reserved_48 = nullptr,
    .reserved_49 = nullptr,
    .mod_download_cancel = nullptr,
    .mod_download_progress = nullptr,
    .mod_transfer_error = nullptr,
    .link_lobby_available = nullptr,
    .lobby_kind_get = nullptr,
    .lobby_kind_set = nullptr,
    .lobby_mods_changed = nullptr,
    .lobby_mod_count = nullptr,
    .lobby_mod_get = nullptr,
    .lobby_mods_missing = nullptr,
    .mod_download_start = nullptr,
    .request_seat = nullptr,
    .request_seat_swap = nullptr,
    .seat_swap_incoming = nullptr,
    .seat_swap_answer = nullptr,
    .seat_swap_result = nullptr,
    .seat_swap_clear = nullptr,
};

} // extern "C"

// Turns the launcher's settings and the choices above into the values a lobby is created or
// started with. Null settings are allowed and give 4:3, both loading options off and the
// launcher's own multitap choice. The session BIOS stays empty here; ae_np_request_start fills it
// in.
LobbyMatchCaps ae_np_match_caps_from_settings(const OrbelLauncherCSettings* settings)
{
    LobbyMatchCaps c{};
    c.valid = 1;
    c.aspect_num = 4;
    c.aspect_den = 3;
    if (settings && settings->aspect == 1) c.aspect_num = 16, c.aspect_den = 9;
    if (settings && settings->aspect == 2) c.aspect_num = 21, c.aspect_den = 9;
    c.turbo_loads = settings && settings->video_passthrough != 0;
    c.auto_skip_fmv = settings && settings->skip_fmvs != 0;
    c.input_delay = std::clamp(g_lnch_lobby_input_delay, 2, 20);
    c.input_prediction = std::clamp(g_lnch_lobby_input_prediction, 2, 16);
    c.force_input_relay = g_lnch_force_input_relay != 0;
    c.force_turn = g_lnch_force_turn != 0;
    c.rollback = g_lnch_rollback != 0;
    c.multitap_analog = settings ? settings->multitap_analog != 0 : g_lnch_multitap_analog != 0;
    return c;
}

// Takes the first run of digits and dots after the blank line that ends the headers, or from the
// start if there is none. In headers cut short, "HTTP/1.1 200" yields "1.1", which is no dotted
// quad, so the result is false and buf is left unchanged.
bool ae_np_external_ip_from_answer(const char* answer, char* buf, size_t size)
{
    if (!answer || !buf || size == 0) return false;
    const char* body = strstr(answer, "\r\n\r\n");
    const char* p = body ? body + 4 : answer;
    while (*p && !isdigit(static_cast<unsigned char>(*p)) && *p != '.') ++p;
    std::string address;
    while (address.size() < 63 && (isdigit(static_cast<unsigned char>(*p)) || *p == '.')) address += *p++;
    // Only an IPv4 address is an answer: the digits of an error page, or of
    // the status line of headers cut short, would be shown as the address.
    if (address.empty() || !lobby_parse_dotted_quad(address.c_str(), nullptr)) return false;
    snprintf(buf, size, "%s", address.c_str());
    return true;
}

bool netplay_bridge_lobby_launch(LobbyLaunchParams* out)
{
    if (!out) return false;
    *out = LobbyLaunchParams{};
    const LobbyMatchCaps& caps = g_lc.caps;
    // The record was emptied above, so a false result never leaves values of an earlier match in
    // it. LAN matches are refused, since g_lc.caps belongs to the online lobby.
    if (ae_np_lan_role() || !g_lc.launched || !caps.valid) return false;
    out->present = true;
    out->has_multitap_analog = true;
    out->multitap_analog = caps.multitap_analog != 0;
    out->aspect_num = caps.aspect_num;
    out->aspect_den = caps.aspect_den;
    // The length is bounded by the field, so a text that fills it without a terminator is still
    // copied correctly.
    out->language.assign(caps.language, strnlen(caps.language, sizeof caps.language));
    out->session_bios.assign(caps.session_bios, strnlen(caps.session_bios, sizeof caps.session_bios));
    return true;
}

// Puts the netplay state back to its starting values, closing the sockets first. The player name,
// lobby URL, settings path and multitap choice are not touched.
void ae_np_netplay_reset(void)
{
    ae_np_lan_udp_close();
    ae_np_lan_browse_close();
    g_lnch_hosting_lan = g_lnch_joined_lan = g_lnch_remote_lan = false;
    g_lnch_remote_lan_state = AeLanLobbyState{};
    // The next ae_np_lan_local_player_id call makes the id again, from the lobby client's id if
    // there is one and otherwise from new random bytes.
    g_lnch_lan_player_id.clear();
    for (LanSlotBios& b : g_lnch_lan_slot_bios) b = kLanSlotBiosUnknown;
    g_lnch_lan_endpoint.clear();
    g_lnch_lan_my_slot = -1;
    for (int i = 0; i < kLanMaxSeats; ++i) g_lnch_lan_peers[i] = sockaddr_in{};
    g_lnch_lan_join_pulse_ms = g_lnch_lan_beacon_announce_ms = 0;
    g_lnch_lan_guest_port = 0;
    g_lnch_lan_discovered_n = 0;
    g_lan_browse_file_pending = false;
    g_lnch_lan_latency_ms = false;
    g_lnch_lobby_input_delay = 2;
    g_lnch_lobby_input_prediction = 4;
    g_lnch_rollback = 1;
    g_lnch_force_input_relay = g_lnch_force_turn = 0;
    g_lnch_session_bios[0] = '\0';
    g_lnch_pending_direct_launch = OrbelLauncherCNetplayLaunch{};
    for (int32_t& v : s_last_offer) v = 0;
    // Without a replacement clock ae_np_lan_ticks returns to the system's monotonic one; the
    // random source and state folder below go back to their defaults in the same way.
    g_lan_clock_fn = nullptr;
    g_lan_clock_user = nullptr;
    g_lan_urandom_path = "/dev/urandom";
    g_lan_state_folder = nullptr;
}
