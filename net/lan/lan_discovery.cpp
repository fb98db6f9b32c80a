// Finding LAN lobbies for the launcher's lobby list: a browse sweep
// broadcasts BROWSE to the LAN lobby ports and collects the BEACON answers
// into a table of the 16 lobbies seen last; a lobby whose state file lies in
// this instance's folder is listed without the network (its own beacon,
// from this machine, is not listed again); entries expire
// 8,000 ms after they were last seen. The list rows come after the online
// lobby's rows.
#include "net/lan/lan_internal.h"

#include "net/lobby/lobby_internal.h"
#include "net/onet/onet.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Keeps the launcher's LAN lobby rows current without blocking its thread. A list request opens
// one broadcast socket and returns; each later pump drains the answers into the shared table, and
// the first pump past the deadline closes the socket, drops old entries and, for an instance that
// neither hosts nor has joined, adds the lobby of the state file. The count and row getters only
// prune and read, so answers show up only while something keeps calling the pump. The sweep's
// socket, start and deadline are globals, which allows one sweep at a time.
constexpr uint32_t kLanHostSweepMs = 200;
constexpr uint32_t kLanSweepMs = 300;

// Returns the text up to the next LF and moves p past it. Without an LF it returns the rest,
// leaves p on the terminating NUL and sets ended to false, so further calls give empty lines and
// never read beyond the text.
std::string line_of(const char*& p, bool* ended)
{
    const char* nl = strchr(p, '\n');
    const char* stop = nl ? nl : p + strlen(p);
    std::string line(p, size_t(stop - p));
    p = nl ? nl + 1 : stop;
    *ended = nl != nullptr;
    return line;
}

// The state file as the list sees it, whatever role this instance has.
bool read_local_file(AeLanLobbyState* st)
{
    const bool remote = g_lnch_remote_lan;
    // The flag is cleared only for the read and must be put back on success and failure alike, or
    // the rest of the launcher would see a changed role.
    g_lnch_remote_lan = false;
    const bool read = ae_np_read_lan_state(st);
    g_lnch_remote_lan = remote;
    return read;
}

LanDiscoveredLobby entry_from_file(const AeLanLobbyState& st, int latency_ms)
{
    LanDiscoveredLobby e{};
    lobby_copy(e.endpoint, sizeof e.endpoint, st.endpoint.c_str());
    lobby_copy(e.lobby_name, sizeof e.lobby_name, st.lobby_name.empty() ? "LAN Lobby" : st.lobby_name.c_str());
    lobby_copy(e.game_name, sizeof e.game_name, st.game_name.empty() ? "PSX" : st.game_name.c_str());
    e.member_count = ae_np_lan_member_count(st);
    e.slot_count = st.slot_count < 3 ? 2 : st.slot_count;
    e.has_password = !st.password.empty();
    e.latency_ms = latency_ms;
    // Delay, prediction and rollback come from this process's current settings, not from the state
    // file.
    e.input_delay = g_lnch_lobby_input_delay;
    e.input_prediction = g_lnch_lobby_input_prediction;
    e.rollback = g_lnch_rollback;
    e.session_id = int32_t(st.session_id ? st.session_id : 1);
    e.last_seen_ms = ae_np_lan_ticks();
    return e;
}

// An address of this machine: one a socket can be bound to.
bool address_is_local(const in_addr& address)
{
    // The port stays 0, so the bind tests the address alone and cannot collide with a port in use.
    // When no socket can be had the address counts as foreign, and the beacon is listed.
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr = address;
    const bool local = bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0;
    close(fd);
    return local;
}

// The lobby of this folder's state file answering from this machine (the
// host's own socket, which hears the sweep's broadcast too): the file's row
// lists it already, and a second row would be the same lobby.
bool beacon_of_the_file_lobby(const sockaddr_in& from, const AeLanLobbyState& file)
{
    // The cheap port comparison comes first, since the address test opens a socket. A started
    // lobby is excluded because the file gives it no row.
    return !file.started && !file.endpoint.empty() && ae_np_lan_endpoint_port(file.endpoint) == ntohs(from.sin_port) &&
           address_is_local(from.sin_addr);
}

void fill_row(OrbelLauncherCNetplayLobby* out, const char* endpoint, const char* name, const char* game)
{
    snprintf(out->id, sizeof out->id, "lan:%s", endpoint);
    snprintf(out->name, sizeof out->name, "LAN - %s", name[0] ? name : "Lobby");
    snprintf(out->game, sizeof out->game, "%s", game[0] ? game : "PSX");
    out->version[0] = '\0';
}

} // namespace

LanDiscoveredLobby g_lnch_lan_discovered[kLanDiscoveredMax];
int g_lnch_lan_discovered_n = 0;
// -1 means that no sweep is running.
int g_lan_browse_sock = -1;
uint32_t g_lan_browse_t0 = 0;
uint32_t g_lan_browse_deadline = 0;
bool g_lan_browse_file_pending = false;
// A flag despite its name: it makes the row read straight from the file show 0 ms instead of -1,
// unknown.
bool g_lnch_lan_latency_ms = false;

// Parses a beacon into out, which is written only on success. The six lines after the header must
// each end in LF; the session line may end with the text.
bool ae_np_lan_read_beacon(const char* text, const sockaddr_in* from, LanDiscoveredLobby* out)
{
    const char* p = nullptr;
    if (ae_np_lan_message(text, strlen(text), &p) != LanMessage::beacon) return false;
    std::string lines[6];
    bool ended = false;
    for (std::string& line : lines) {
        line = line_of(p, &ended);
        if (!ended) return false;
    }
    const std::string session = line_of(p, &ended);
    LanDiscoveredLobby e{};
    e.slot_count = 2;
    e.latency_ms = -1;
    e.input_delay = 2;
    e.input_prediction = 4;
    e.rollback = 1;
    e.session_id = 1;
    // The host's address is taken from the datagram and only the port from the text, so the row
    // holds an address that reached this machine. Without a sender the text's endpoint is used as
    // it stands.
    const int port = ae_np_lan_endpoint_port(lines[2]);
    char ip[INET_ADDRSTRLEN] = "";
    if (from && inet_ntop(AF_INET, &from->sin_addr, ip, sizeof ip))
        snprintf(e.endpoint, sizeof e.endpoint, "%s:%d", ip, port);
    else
        lobby_copy(e.endpoint, sizeof e.endpoint, lines[2].c_str());
    lobby_copy(e.lobby_name, sizeof e.lobby_name, lines[0].c_str());
    lobby_copy(e.game_name, sizeof e.game_name, lines[1].c_str());
    e.member_count = atoi(lines[3].c_str());
    e.slot_count = std::clamp(atoi(lines[4].c_str()), 2, int(kLanMaxSeats));
    e.has_password = atoi(lines[5].c_str()) != 0;
    const uint32_t s = uint32_t(strtoul(session.c_str(), nullptr, 10));
    e.session_id = s < 2 ? 1 : int32_t(s);
    // Lines 8 to 10 came with newer hosts: each is there when the line
    // before it ended and something follows.
    for (int line = 8; line <= 10 && ended && *p; ++line) {
        const int value = atoi(line_of(p, &ended).c_str());
        if (line == 8) e.input_delay = std::clamp(value, 2, 20);
        if (line == 9) e.input_prediction = std::clamp(value, 2, 16);
        if (line == 10) e.rollback = value != 0;
    }
    *out = e;
    return true;
}

// The endpoint is the key: a known one has its whole entry replaced in place, so the row keeps its
// index. An entry without an endpoint is ignored.
void ae_np_lan_discovered_upsert(const LanDiscoveredLobby& entry)
{
    if (!entry.endpoint[0]) return;
    for (int i = 0; i < g_lnch_lan_discovered_n; ++i) {
        if (strcmp(g_lnch_lan_discovered[i].endpoint, entry.endpoint) == 0) {
            g_lnch_lan_discovered[i] = entry;
            return;
        }
    }
    if (g_lnch_lan_discovered_n < kLanDiscoveredMax) {
        g_lnch_lan_discovered[g_lnch_lan_discovered_n++] = entry;
        return;
    }
    // With the table full, the entry seen longest ago gives way; on a tie the lowest index does.
    int oldest = 0;
    for (int i = 1; i < g_lnch_lan_discovered_n; ++i)
        if (g_lnch_lan_discovered[i].last_seen_ms < g_lnch_lan_discovered[oldest].last_seen_ms) oldest = i;
    g_lnch_lan_discovered[oldest] = entry;
}

// Compacts the table in place and keeps its order. An entry exactly 8,000 ms old stays, one of
// 8,001 ms goes.
void ae_np_lan_discovered_prune(void)
{
    const uint32_t now = ae_np_lan_ticks();
    int kept = 0;
    for (int i = 0; i < g_lnch_lan_discovered_n; ++i)
        if (now - g_lnch_lan_discovered[i].last_seen_ms <= uint32_t(kLanDiscoveredTtlMs))
            g_lnch_lan_discovered[kept++] = g_lnch_lan_discovered[i];
    g_lnch_lan_discovered_n = kept;
}

void ae_np_lan_browse_start(uint32_t window_ms)
{
    // A request during a running sweep sends nothing and leaves its start and deadline alone.
    if (g_lan_browse_sock != -1) return;
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return;
    const int on = 1;
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_addr.s_addr = htonl(INADDR_ANY);
    // Non-blocking mode is what ends the pump's receive loop; a blocking socket would stall the UI
    // thread. Without SO_BROADCAST the system refuses the sends below. Binding to port 0 picks a
    // free port, to which the answers return.
    if (onet_os_set_nonblocking(fd) != 0 || setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof on) != 0 ||
        bind(fd, reinterpret_cast<const sockaddr*>(&any), sizeof any) != 0) {
        close(fd);
        return;
    }
    sockaddr_in everyone = any;
    everyone.sin_addr.s_addr = htonl(INADDR_BROADCAST);
    for (int k = 0; k < kLanPortCount; ++k) {
        everyone.sin_port = htons(uint16_t(kLanDefaultPort + k));
        sendto(fd, kLanBrowseText, strlen(kLanBrowseText), MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&everyone),
               sizeof everyone);
    }
    g_lan_browse_sock = fd;
    g_lan_browse_t0 = ae_np_lan_ticks();
    g_lan_browse_deadline = g_lan_browse_t0 + window_ms;
}

void ae_np_lan_browse_close(void)
{
    if (g_lan_browse_sock >= 0) close(g_lan_browse_sock);
    g_lan_browse_sock = -1;
    g_lan_browse_t0 = g_lan_browse_deadline = 0;
}

void ae_np_lan_browse_pump(void)
{
    if (g_lan_browse_sock != -1) {
        char buf[kLanBrowseBytes + 1];
        sockaddr_in from{};
        socklen_t length = sizeof from;
        ssize_t n;
        AeLanLobbyState file;
        // The state file is read at most once per pump, and only after a valid beacon has arrived.
        int file_read = -1; // not yet
        // An empty datagram gives 0 and does not end the loop; only an error, including nothing
        // left to read, does. The buffer's spare byte holds the NUL.
        while ((n = recvfrom(g_lan_browse_sock, buf, kLanBrowseBytes, 0, reinterpret_cast<sockaddr*>(&from), &length)) >=
               0) {
            buf[n] = '\0';
            // recvfrom overwrites the length, so it is reset before the next call.
            length = sizeof from;
            LanDiscoveredLobby e;
            if (!ae_np_lan_read_beacon(buf, &from, &e)) continue;
            if (file_read < 0) file_read = read_local_file(&file) ? 1 : 0;
            if (file_read == 1 && beacon_of_the_file_lobby(from, file)) continue;
            const uint32_t now = ae_np_lan_ticks();
            // Counted from the end of sending to this read, so it includes the wait for the pump:
            // an answer after 5 ms that is read at 16 ms shows 16.
            e.latency_ms = int32_t(now - g_lan_browse_t0);
            e.last_seen_ms = now;
            ae_np_lan_discovered_upsert(e);
        }
        // The signed difference survives the tick counter's wrap: a 300 ms sweep begun at
        // 4294967200 has deadline 204, and at tick 4294967290 the result is 210, still open.
        // Waiting answers were read above, so a late pump does not lose them.
        if (int32_t(g_lan_browse_deadline - ae_np_lan_ticks()) > 0) return;
        ae_np_lan_browse_close();
        ae_np_lan_discovered_prune();
    }
    // Reached once the sweep has closed, or at once when its socket could not be opened. Clearing
    // the flag first gives one promotion per request.
    if (g_lan_browse_file_pending) {
        g_lan_browse_file_pending = false;
        if (!ae_np_lan_role()) ae_np_lan_file_promote_without_rtt();
    }
}

void ae_np_lan_file_promote_without_rtt(void)
{
    AeLanLobbyState st;
    if (!read_local_file(&st) || st.started) {
        g_lnch_lan_latency_ms = false;
        return;
    }
    g_lnch_lan_latency_ms = false;
    // A row with the same endpoint stays as it is, keeping its measured latency.
    for (int i = 0; i < g_lnch_lan_discovered_n; ++i)
        if (st.endpoint == g_lnch_lan_discovered[i].endpoint) return;
    ae_np_lan_discovered_upsert(entry_from_file(st, -1));
}

bool ae_np_lan_list_visible(void)
{
    AeLanLobbyState st;
    return read_local_file(&st) && !st.started;
}

void ae_np_lan_request_list(void)
{
    // A host lists its own lobby at once with latency 0 and sweeps for a shorter time. An instance
    // that has joined a lobby does nothing here.
    if (g_lnch_hosting_lan) {
        g_lnch_lan_latency_ms = true;
        ae_np_lan_browse_start(kLanHostSweepMs);
        AeLanLobbyState st;
        if (read_local_file(&st) && !st.started) ae_np_lan_discovered_upsert(entry_from_file(st, 0));
    } else if (!g_lnch_joined_lan) {
        // Must be set before the pump below, which may already consume it when no socket was
        // opened.
        g_lan_browse_file_pending = true;
        ae_np_lan_browse_start(kLanSweepMs);
        ae_np_lan_browse_pump();
    }
}

int ae_np_lan_list_count(void)
{
    ae_np_lan_discovered_prune();
    if (g_lnch_lan_discovered_n > 0) return g_lnch_lan_discovered_n;
    return ae_np_lan_list_visible() ? 1 : 0;
}

bool ae_np_lan_list_get(int index, OrbelLauncherCNetplayLobby* out)
{
    ae_np_lan_discovered_prune();
    // The same choice between table and file as in the count, so indexes agree. An entry can
    // expire between the two calls; the last index then returns false with out untouched.
    if (g_lnch_lan_discovered_n > 0) {
        if (index < 0 || index >= g_lnch_lan_discovered_n) return false;
        const LanDiscoveredLobby& e = g_lnch_lan_discovered[index];
        fill_row(out, e.endpoint, e.lobby_name, e.game_name);
        out->players = e.member_count;
        out->max_players = e.slot_count;
        out->locked = e.has_password;
        out->latency_ms = e.latency_ms;
        return true;
    }
    AeLanLobbyState st;
    if (index != 0 || !ae_np_lan_list_visible() || !read_local_file(&st)) return false;
    fill_row(out, st.endpoint.c_str(), st.lobby_name.c_str(), st.game_name.c_str());
    out->players = ae_np_lan_member_count(st);
    out->max_players = 2;
    out->locked = !st.password.empty();
    out->latency_ms = g_lnch_lan_latency_ms || g_lnch_hosting_lan ? 0 : -1;
    return true;
}
