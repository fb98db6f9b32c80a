// An instance in a LAN lobby: hosting one, joining one over the network or
// through the state file it shares with a host in the same folder, the
// per-frame receive loops of host and guest, leaving, kicking and moving
// members, starting the match, and turning a started lobby into the launch
// record the launcher hands back to the host process. The table's slots in
// netplay_table.cpp choose between these and the online lobby.
//
// Who may say what: a guest takes roster, start, kick and refusal only from
// the address of the host it joined, and a host lets a joined member refresh
// or free only its own seat, from the address it joined from; anything else
// on the LAN could otherwise throw members out, take over their seats or
// start their match.
#include "net/lan/lan_internal.h"

#include "net/lobby/lobby_internal.h"
#include "net/onet/onet.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace {

// Both waits block the caller and run on real time, not on the LAN clock. A network join that
// nobody answers can therefore hold the UI thread for 750 ms in the probe, and one whose host
// answers PING but never sends a roster for up to 750 + 1000 = 1750 ms.
constexpr uint32_t kLanProbeWaitMs = 750;
constexpr uint32_t kLanJoinWaitMs = 1000;
// A guest repeats its join at this pace for as long as it is seated. The host answers each
// accepted join with a fresh roster, so a lost roster datagram is made good by a later pulse.
constexpr uint32_t kLanJoinPulseMs = 400;
// Counted on the LAN clock between two broadcast beacons of a lobby that has not started.
constexpr uint32_t kLanBeaconEveryMs = 2000;

const char* display_name(void)
{
    return g_lc.display_name[0] ? g_lc.display_name : "Player";
}

// The sockets are non-blocking because the receive loops read until recvfrom has nothing left; on
// a blocking socket the last read of every frame would stall the launcher. Returns -1 with nothing
// left open on failure, else a descriptor the caller must close.
int open_udp(void)
{
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    if (onet_os_set_nonblocking(fd) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

sockaddr_in any_address(int port)
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    a.sin_port = htons(uint16_t(port));
    return a;
}

// Port 0 asks the system for a free port. SO_REUSEADDR is not set, so a port another socket holds
// makes this fail, which is how create notices a taken port.
bool bind_any(int fd, int port)
{
    const sockaddr_in a = any_address(port);
    return bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0;
}

// Sends the text without its NUL; the receiver adds one again. A closed socket (-1) is a silent
// no-op and the result of sendto is dropped, so callers treat every send as one that may be lost.
void send_text(int fd, const sockaddr_in& to, const char* text)
{
    if (fd < 0 || !text) return;
    sendto(fd, text, strlen(text), MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&to), sizeof to);
}

// Reads one datagram of at most `capacity` bytes into buf as a C text.
bool receive_text(int fd, char* buf, size_t capacity, sockaddr_in* from)
{
    socklen_t length = sizeof *from;
    const ssize_t n = recvfrom(fd, buf, capacity, 0, reinterpret_cast<sockaddr*>(from), &length);
    if (n < 0) return false;
    buf[n] = '\0';
    return true;
}

// Waits up to ms of real time for the socket to have a datagram. The LAN
// clock may be a test's, which stands still while the UI thread blocks here.
bool wait_readable(int fd, uint64_t deadline_ms)
{
    const uint64_t now = onet_os_monotonic_ms();
    if (now >= deadline_ms) return false;
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, int(deadline_ms - now)) > 0;
}

// Where a host's answers come from, given the endpoint a guest sends to:
// a datagram sent to 0.0.0.0 reaches this machine as one to 127.0.0.1.
bool host_source(const std::string& endpoint, sockaddr_in* out)
{
    if (!ae_np_lan_endpoint_address(endpoint, out)) return false;
    if (out->sin_addr.s_addr == htonl(INADDR_ANY)) out->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return true;
}

// A seat's address stays bound while the LAN socket is closed and opened
// again; only freeing the seat (or a new lobby) lets it go.
bool seat_bound_to(int seat, const sockaddr_in& from)
{
    return seat >= 0 && seat < kLanMaxSeats && g_lnch_lan_peers[seat].sin_family == AF_INET &&
           ae_np_lan_same_address(g_lnch_lan_peers[seat], from);
}

// Clears both halves of a seat's network identity: the flag that lets it receive rosters and the
// address that lets it refresh or leave the seat. Needed whenever a seat is freed, or the former
// member's address would still own it.
void forget_peer(int seat)
{
    if (seat < 0 || seat >= kLanMaxSeats) return;
    g_lnch_lan_peer_ok[seat] = false;
    g_lnch_lan_peers[seat] = sockaddr_in{};
}

// The slot count comes from a file or a datagram, so loops over the eight-entry seat arrays are
// bounded by this and not by slot_count itself.
int seat_limit(const AeLanLobbyState& st)
{
    return std::min<int>(st.slot_count, kLanMaxSeats);
}

// Serves both the first join and the repeated pulses; the host tells them apart by the player id,
// which stays the same, and not by the message.
void send_join(const sockaddr_in& host, const char* password)
{
    ae_np_refresh_bios_offer(nullptr);
    char text[kLanJoinBuffer];
    ae_np_lan_format_join(text, sizeof text, ae_np_lan_local_player_id(), display_name(), password);
    ae_np_lan_udp_sendto(host, text);
}

// Sends the whole roster in two forms to each seat with a live peer. The order matters to a
// joining guest: its join wait accepts update3 and passes over update4, which adds the BIOS offers
// and is read by the guest's pump afterwards. Works on a copy, so the caller's record keeps its
// legacy names as they were.
void send_update_to_peers(const AeLanLobbyState& record)
{
    AeLanLobbyState st = record;
    ae_np_lan_sync_legacy_names(&st);
    if (g_lnch_hosting_lan) ae_np_lan_sync_local_slot_bios();
    char update3[kLanUpdate3Buffer];
    char update4[kLanUpdate4Buffer];
    ae_np_lan_format_update3(st, update3, sizeof update3);
    ae_np_lan_format_update4(st, g_lnch_lan_slot_bios, update4, sizeof update4);
    for (int i = 0; i < kLanMaxSeats; ++i) {
        if (!g_lnch_lan_peer_ok[i]) continue;
        ae_np_lan_udp_sendto(g_lnch_lan_peers[i], update3);
        ae_np_lan_udp_sendto(g_lnch_lan_peers[i], update4);
    }
}

// ---- host ---------------------------------------------------------------------------

void host_join(const char* text, const sockaddr_in& from)
{
    LanJoinRequest r;
    if (!ae_np_lan_read_join(text, from, &r)) return;
    LanStateLock lock;
    AeLanLobbyState st;
    if (!ae_np_read_lan_state(&st)) return;
    if (r.password != st.password) {
        ae_np_lan_udp_sendto(from, kLanErrBadPasswordText);
        return;
    }
    // Ids travel in every roster: a join naming a seated member counts only
    // from the address that member joined from.
    const int claimed = ae_np_lan_find_slot_by_id(st, r.id);
    // Dropped without an answer. If a member joined from port 50000, the same id arriving from
    // port 50001 changes nothing, which is why a guest tries to keep its port when it reopens its
    // socket.
    if (claimed >= 0 && claimed != st.host_slot && !seat_bound_to(claimed, from)) return;
    const int seat = ae_np_lan_seat_guest(&st, r.id, r.name.c_str());
    if (seat < 0) {
        ae_np_lan_udp_sendto(from, kLanErrFullText);
        return;
    }
    g_lnch_lan_slot_bios[seat] = r.bios;
    // Every roster change takes the start back: a match has to be started anew with the members
    // now seated.
    st.started = false;
    // The peer is recorded only after the file holds its seat. If the write fails, no roster goes
    // out and the guest's next pulse tries again.
    if (!ae_np_write_lan_state(st)) return;
    g_lnch_lan_peer_ok[seat] = true;
    g_lnch_lan_peers[seat] = from;
    send_update_to_peers(st);
}

// Frees the seat a LEAVE names, if it belongs to the sender. Of the seats bound to that address,
// an older LEAVE is matched by display name and a newer one by id; a LEAVE that names nobody takes
// the first occupied one. The host's own seat is skipped throughout.
void host_leave(const char* text, bool older, const sockaddr_in& from)
{
    const std::string named = ae_np_lan_read_leave(text);
    LanStateLock lock;
    AeLanLobbyState st;
    if (!ae_np_read_lan_state(&st)) return;
    // A member leaves only its own seat: nothing but a seat joined from this
    // address may be freed, and a stranger's datagram changes nothing.
    bool member = false;
    // Stays -1 when the address owns a seat but the name or id fits none of them. Then no seat is
    // freed, yet the roster is still written and sent, which brings the sender up to date.
    int seat = -1;
    for (int i = 0; i < seat_limit(st); ++i) {
        if (i == st.host_slot || !seat_bound_to(i, from)) continue;
        member = true;
        const bool occupied = !st.member_names[i].empty();
        const bool match = named.empty() ? occupied : (older ? st.member_names[i] == named : st.member_ids[i] == named);
        if (match && seat < 0) seat = i;
    }
    if (!member) return;
    if (seat >= 0) {
        st.member_names[seat].clear();
        st.member_ids[seat].clear();
        g_lnch_lan_slot_bios[seat] = kLanSlotBiosUnknown;
        forget_peer(seat);
    }
    st.started = false;
    ae_np_write_lan_state(st);
    send_update_to_peers(st);
}

// ---- guest --------------------------------------------------------------------------

// The remembered seat of a guest whose roster carries no ids: kept while it
// is still named, else the first other seat named like us.
int seat_by_name(const AeLanLobbyState& st)
{
    const int kept = g_lnch_lan_my_slot;
    if (kept >= 0 && kept < st.slot_count && kept < kLanMaxSeats && !st.member_names[kept].empty()) return kept;
    return ae_np_lan_find_guest_slot_by_name(st, display_name());
}

// The endpoint is replaced by the one this guest joined, since that is where its own messages go
// and what fill_lan_launch later copies into the launch's peer field. Changes the caller's roster
// too, which the guest then searches for its seat.
void store_roster(AeLanLobbyState& roster)
{
    roster.endpoint = g_lnch_lan_endpoint;
    ae_np_lan_sync_legacy_names(&roster);
    g_lnch_remote_lan_state = roster;
}

// Used when a roster arrives that no longer seats this guest. Clearing the joined flag stops the
// join pulses' role, and closing the socket ends the receive loop of ae_np_lan_guest_pump, which
// tests both the remote flag and the descriptor before its next read.
void guest_drop_out(void)
{
    g_lnch_joined_lan = false;
    g_lnch_remote_lan = false;
    g_lnch_lan_endpoint.clear();
    g_lnch_lan_my_slot = -1;
    ae_np_lan_udp_close();
}

// ---- launch -------------------------------------------------------------------------

void fill_lan_launch(const AeLanLobbyState& st, OrbelLauncherCNetplayLaunch* l)
{
    *l = OrbelLauncherCNetplayLaunch{};
    l->valid = 1;
    l->input_player = -1;
    l->slot_count = 2;
    // The host's seat comes from the record, a guest's from its remembered seat. A guest that has
    // none yet falls back to seat 1.
    l->local_slot = g_lnch_hosting_lan ? st.host_slot : g_lnch_lan_my_slot >= 0 ? g_lnch_lan_my_slot : 1;
    l->session_id = st.session_id ? st.session_id : 1;
    l->input_delay = g_lnch_lobby_input_delay;
    l->input_prediction = g_lnch_lobby_input_prediction;
    l->rollback = g_lnch_rollback ? 1 : 0;
    uint32_t mask = 0;
    int seated = 0;
    int highest = l->local_slot;
    for (int i = 0; i < seat_limit(st); ++i) {
        if (st.member_names[i].empty() && st.member_ids[i].empty()) continue;
        mask |= 1u << i;
        ++seated;
        highest = std::max(highest, i);
    }
    // Counts up to the highest seat in use, so that a gap keeps its number: seats 0 and 2 occupied
    // give seated = 2 and highest = 2, hence 3 players and a mask of 5. Seats 0 and 1 give highest
    // = 1, below seated = 2, hence 2 players and a mask of 3.
    l->player_count = highest >= seated ? highest + 1 : seated;
    // With no seat occupied the mask is made from the player count: a local slot of 1 gives 2
    // players and a mask of 3. The test for 32 avoids shifting a 32-bit value by its full width,
    // which is undefined.
    if (!mask) mask = l->player_count >= 32 ? 0xFFFFFFFFu : (1u << l->player_count) - 1;
    l->occupied_mask = int32_t(mask);
    if (g_lnch_hosting_lan) {
        const size_t colon = st.endpoint.rfind(':');
        snprintf(l->bind, sizeof l->bind, "0.0.0.0:%s", colon == std::string::npos ? "7777" : st.endpoint.c_str() + colon + 1);
    } else {
        // Port 0 leaves the guest's match port to the system.
        snprintf(l->bind, sizeof l->bind, "0.0.0.0:0");
        snprintf(l->peer, sizeof l->peer, "%.63s", st.endpoint.c_str());
    }
}

// Picks one BIOS for all members. A single occupied seat whose offer is unknown or lacks scph1001
// forces openbios. When everyone can run scph1001, a member's wish for openbios wins unless the
// host itself prefers scph1001: a host preferring scph1001 and a guest preferring openbios settle
// on scph1001, and swapped preferences settle on openbios. No record or no occupied seat gives
// openbios.
std::string settle_session_bios(const AeLanLobbyState* st)
{
    if (!st || st->slot_count < 1) return "openbios";
    ae_np_lan_sync_local_slot_bios();
    bool any = false, scph_impossible = false, someone_prefers_openbios = false, host_prefers_scph = false;
    for (int i = 0; i < seat_limit(*st); ++i) {
        if (st->member_names[i].empty()) continue;
        any = true;
        const LanSlotBios& b = g_lnch_lan_slot_bios[i];
        if (!b.known || !b.can_scph1001) scph_impossible = true;
        if (b.prefer_openbios) someone_prefers_openbios = true;
        if (i == st->host_slot && b.known && b.can_scph1001 && !b.prefer_openbios) host_prefers_scph = true;
    }
    const bool openbios = !any || scph_impossible || (someone_prefers_openbios && !host_prefers_scph);
    return openbios ? "openbios" : "scph1001";
}

} // namespace

bool g_lnch_hosting_lan = false;
bool g_lnch_joined_lan = false;
std::string g_lnch_lan_endpoint;
// -1 while closed. Host and guest share this one descriptor, and both ensure functions return
// early when it is open, so a change of role has to close it first.
int g_lnch_lan_udp = -1;
int g_lnch_lan_my_slot = -1;
// True while rosters, START and KICK may be sent to the seat. Unlike the address beside it, it is
// cleared whenever the socket closes and set again by the member's next accepted join. A guest
// that joined through the shared file has neither.
bool g_lnch_lan_peer_ok[kLanMaxSeats];
sockaddr_in g_lnch_lan_peers[kLanMaxSeats];
uint32_t g_lnch_lan_join_pulse_ms = 0;
uint32_t g_lnch_lan_beacon_announce_ms = 0;
uint16_t g_lnch_lan_guest_port = 0;

// ---- sockets ------------------------------------------------------------------------

bool ae_np_lan_udp_ensure(int port)
{
    // An open socket is taken as it is, without comparing its port; create therefore closes the
    // old one before asking for another port.
    if (g_lnch_lan_udp >= 0) return true;
    const int fd = open_udp();
    if (fd < 0 || !bind_any(fd, port)) {
        if (fd >= 0) close(fd);
        // Without a socket no peer can be reached; their addresses stay, so the members can still
        // reclaim their seats once the port opens.
        for (bool& ok : g_lnch_lan_peer_ok) ok = false;
        return false;
    }
    g_lnch_lan_udp = fd;
    return true;
}

bool ae_np_lan_udp_ensure_unbound(void)
{
    if (g_lnch_lan_udp >= 0) return true;
    const int fd = open_udp();
    if (fd < 0) return false;
    // A host keeps a seat bound to the address its member joined from, so a
    // guest whose LEAVE or roster was lost can only come back from there: the
    // port it had before when that is still free, else any the system picks.
    if (!g_lnch_lan_guest_port || !bind_any(fd, g_lnch_lan_guest_port)) bind_any(fd, 0);
    // Asks which port the bind really got, as it may have been chosen by the system, and remembers
    // it for the next socket. With 50000 remembered and still free, a reopened guest is again the
    // address the host knows.
    sockaddr_in local{};
    socklen_t length = sizeof local;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) == 0 && ntohs(local.sin_port) != 0)
        g_lnch_lan_guest_port = ntohs(local.sin_port);
    g_lnch_lan_udp = fd;
    return true;
}

void ae_np_lan_udp_sendto(const sockaddr_in& to, const char* text)
{
    send_text(g_lnch_lan_udp, to, text);
}

// The flags go but the addresses stay, so that a seated guest's next pulse passes seat_bound_to
// after the socket is reopened.
void ae_np_lan_udp_close(void)
{
    if (g_lnch_lan_udp >= 0) close(g_lnch_lan_udp);
    g_lnch_lan_udp = -1;
    for (bool& ok : g_lnch_lan_peer_ok) ok = false;
}

bool ae_np_lan_role(void)
{
    return g_lnch_hosting_lan || g_lnch_joined_lan;
}

// False when no endpoint is set or it is not a dotted IPv4 address, so a guest without a host
// accepts nothing. Both address and port must match: a message from another socket on the host's
// machine is ignored.
bool ae_np_lan_from_host(const sockaddr_in& from)
{
    sockaddr_in host{};
    return host_source(g_lnch_lan_endpoint, &host) && ae_np_lan_same_address(host, from);
}

// ---- create and join ----------------------------------------------------------------

int ae_np_lan_create(const char* lobby_name, char* endpoint, size_t endpoint_size, const char* password)
{
    const std::string ep = endpoint && endpoint[0] ? endpoint : "0.0.0.0:7777";
    const int port = ae_np_lan_endpoint_port(ep);
    if (g_lc.in_lobby) psx_lobby_leave();
    ae_np_lan_udp_close();
    // Must precede the write below: while this flag is set, the record is kept in the guest's
    // memory copy instead of the file.
    g_lnch_remote_lan = false;
    g_lnch_remote_lan_state = AeLanLobbyState{};
    g_lnch_lan_my_slot = 0;
    // Addresses outlive a closed socket, so a new lobby has to drop them; otherwise members of the
    // previous one would still own its seats.
    for (sockaddr_in& peer : g_lnch_lan_peers) peer = sockaddr_in{};

    AeLanLobbyState st;
    st.lobby_name = lobby_name && lobby_name[0] ? lobby_name : "LAN Lobby";
    st.game_name = g_lnch_netplay_game_name[0] ? g_lnch_netplay_game_name : "PSX";
    st.endpoint = ep;
    st.host_name = g_lc.display_name[0] ? g_lc.display_name : "Host";
    st.password = password ? password : "";
    st.member_names[0] = st.host_name;
    st.member_ids[0] = ae_np_lan_local_player_id();

    const int probe = open_udp();
    const bool free_port = probe >= 0 && bind_any(probe, port);
    if (probe >= 0) close(probe);
    if (!free_port || !ae_np_lan_udp_ensure(port)) {
        ae_np_lan_udp_close();
        return kNetplayCreatePortTaken;
    }
    if (!ae_np_write_lan_state(st)) {
        ae_np_lan_udp_close();
        return kNetplayCreateStateUnwritable;
    }
    g_lnch_hosting_lan = true;
    g_lnch_joined_lan = false;
    g_lnch_lan_endpoint = ep;
    for (LanSlotBios& b : g_lnch_lan_slot_bios) b = kLanSlotBiosUnknown;
    // Emptied so that no earlier lobby's choice is left behind; ae_np_lan_start fills it when the
    // match is settled.
    g_lnch_session_bios[0] = '\0';
    ae_np_lan_sync_local_slot_bios();
    ae_np_lan_register_atexit();
    // Hands the endpoint in use back to the caller, which matters when it passed an empty buffer
    // and got the default.
    if (endpoint) snprintf(endpoint, endpoint_size, "%s", ep.c_str());
    return 0;
}

namespace {

// PING, then up to 750 ms for a PONG on a socket of its own.
bool probe_host(const sockaddr_in& host)
{
    const int fd = open_udp();
    if (fd < 0) return false;
    send_text(fd, host, kLanPingText);
    const uint64_t deadline = onet_os_monotonic_ms() + kLanProbeWaitMs;
    bool answered = false;
    while (!answered && wait_readable(fd, deadline)) {
        char buf[kLanProbeBytes + 1];
        sockaddr_in from{};
        while (!answered && receive_text(fd, buf, kLanProbeBytes, &from))
            answered = strncmp(buf, kLanPongText, 10) == 0;
    }
    close(fd);
    return answered;
}

// The same-folder join: the host's file is the roster. -1 when this is not
// the host's folder (or the file has no seat left), else the join's result.
int join_through_file(const std::string& endpoint, const char* password, bool* taken)
{
    *taken = false;
    const bool was_remote = g_lnch_remote_lan;
    // Cleared before the lock and the read, since with the flag set both would work on the memory
    // copy and not on the file. The refusals below put the old value back.
    g_lnch_remote_lan = false;
    LanStateLock lock;
    AeLanLobbyState st;
    // The file counts as the host's only when its endpoint is the very text being joined.
    // Otherwise *taken stays false and the caller goes on with a network join.
    if (!ae_np_read_lan_state(&st) || g_lnch_hosting_lan || st.endpoint != endpoint) {
        g_lnch_remote_lan = was_remote;
        return -1;
    }
    *taken = true;
    if (st.password != (password ? password : "")) {
        g_lnch_remote_lan = was_remote;
        return -2;
    }
    const int seat = ae_np_lan_seat_guest(&st, ae_np_lan_local_player_id(), display_name());
    if (seat < 0) {
        g_lnch_remote_lan = was_remote;
        return -1;
    }
    st.started = false;
    g_lnch_remote_lan_state = AeLanLobbyState{};
    if (!ae_np_write_lan_state(st)) return -1;
    g_lnch_hosting_lan = false;
    g_lnch_joined_lan = true;
    // No socket is opened here: from now on this guest learns of roster changes, a kick or the
    // start by reading the file again.
    g_lnch_lan_my_slot = seat;
    g_lnch_lan_endpoint = endpoint;
    return 0;
}

// The join wait's reading of one datagram from the host: 1 joined, 0 keep
// waiting, or a refusal code.
int join_answer(const char* text, AeLanLobbyState* roster, const std::string& endpoint)
{
    switch (ae_np_lan_message(text, strlen(text), nullptr)) {
    case LanMessage::err: return ae_np_lan_err_is_bad_password(text) ? -2 : -1;
    case LanMessage::update3: {
        if (!ae_np_lan_parse_zubl3_update(text, roster)) return 0;
        roster->endpoint = endpoint;
        const int seat = ae_np_lan_find_slot_by_id(*roster, ae_np_lan_local_player_id());
        if (seat < 0) return -1;
        g_lnch_lan_my_slot = seat;
        return 1;
    }
    case LanMessage::update2: {
        if (!ae_np_lan_parse_zubl2_update(text, roster)) return 0;
        roster->endpoint = endpoint;
        int seat = ae_np_lan_find_guest_slot_by_name(*roster, display_name());
        // When no seat carries exactly our name, the first other seat whose name begins with it is
        // taken, because a host may store a changed name to keep names distinct. For "Player", a
        // seat named "Player2" would match.
        for (int i = 0; seat < 0 && i < seat_limit(*roster); ++i)
            if (i != roster->host_slot && !roster->member_names[i].empty() &&
                roster->member_names[i].rfind(display_name(), 0) == 0)
                seat = i;
        if (seat < 0) return -1;
        g_lnch_lan_my_slot = seat;
        return 1;
    }
    case LanMessage::update1: {
        if (!ae_np_lan_apply_zubl1_update(text, roster)) return 0;
        roster->endpoint = endpoint;
        if (roster->guest_name != display_name()) return -1;
        // This roster knows two seats, so the guest has the one the host does not: host in 0 gives
        // 1, host in 1 gives 0.
        g_lnch_lan_my_slot = 1 - roster->host_slot;
        return 1;
    }
    default: return 0;
    }
}

} // namespace

// Tries the shared file first and the network second, but only once the host has answered a PING.
// Returns 0 when joined, -2 for a wrong password, -3 when the address is unusable or nobody
// answers in time, and -1 for other refusals.
int ae_np_lan_join(const std::string& endpoint, const char* password)
{
    if (endpoint.empty()) return -1;
    if (g_lc.in_lobby) psx_lobby_leave();
    // Takes over the match settings the lobby announced in its beacon. An endpoint that was typed
    // in and never discovered leaves the present settings alone until START brings the host's.
    for (int i = 0; i < g_lnch_lan_discovered_n; ++i) {
        const LanDiscoveredLobby& d = g_lnch_lan_discovered[i];
        if (endpoint != d.endpoint) continue;
        g_lnch_lobby_input_delay = d.input_delay;
        g_lnch_lobby_input_prediction = d.input_prediction;
        g_lnch_rollback = d.rollback != 0;
        break;
    }
    sockaddr_in host{};
    if (!ae_np_lan_endpoint_address(endpoint, &host) || !probe_host(host)) return -3;

    bool same_folder = false;
    const int through_file = join_through_file(endpoint, password, &same_folder);
    if (same_folder) return through_file;

    ae_np_lan_udp_close();
    AeLanLobbyState roster;
    roster.lobby_name = "Direct";
    roster.game_name = g_lnch_netplay_game_name[0] ? g_lnch_netplay_game_name : "PSX";
    roster.endpoint = endpoint;
    // Kept in the roster because the later pulses read the password from there; the host checks it
    // on every join.
    roster.password = password ? password : "";
    auto fail = [](int code) {
        ae_np_lan_udp_close();
        g_lnch_joined_lan = false;
        g_lnch_remote_lan_state = AeLanLobbyState{};
        return code;
    };
    sockaddr_in source{};
    if (!ae_np_lan_udp_ensure_unbound() || !host_source(endpoint, &source)) return fail(-3);
    send_join(host, password);

    const uint64_t deadline = onet_os_monotonic_ms() + kLanJoinWaitMs;
    int result = 0;
    while (result == 0 && wait_readable(g_lnch_lan_udp, deadline)) {
        char buf[kLanDatagramBytes + 1];
        sockaddr_in from{};
        while (result == 0 && receive_text(g_lnch_lan_udp, buf, kLanDatagramBytes, &from))
            if (ae_np_lan_same_address(from, source)) result = join_answer(buf, &roster, endpoint);
    }
    // A result of 0 means the second ran out without a usable answer, reported like an unreachable
    // host.
    if (result <= 0) return fail(result < 0 ? result : -3);

    g_lnch_remote_lan = true;
    ae_np_lan_sync_legacy_names(&roster);
    g_lnch_remote_lan_state = roster;
    g_lnch_hosting_lan = false;
    g_lnch_joined_lan = true;
    g_lnch_lan_endpoint = endpoint;
    // Counts the join just sent as the first pulse, so the pump waits 400 ms before the next.
    g_lnch_lan_join_pulse_ms = ae_np_lan_ticks();
    return 0;
}

// ---- the receive loops ----------------------------------------------------------------

void ae_np_lan_host_datagram(const char* text, const sockaddr_in& from)
{
    switch (ae_np_lan_message(text, strlen(text), nullptr)) {
    case LanMessage::ping: ae_np_lan_udp_sendto(from, kLanPongText); break;
    case LanMessage::browse: {
        AeLanLobbyState st;
        // A started lobby does not answer a browse, just as it stops broadcasting, so it drops out
        // of other players' lists.
        if (!ae_np_read_lan_state(&st) || st.started) break;
        char beacon[kLanBeaconBuffer];
        ae_np_lan_format_beacon(&st, beacon, sizeof beacon);
        ae_np_lan_udp_sendto(from, beacon);
        break;
    }
    case LanMessage::join:
    case LanMessage::join_older: host_join(text, from); break;
    case LanMessage::leave: host_leave(text, false, from); break;
    case LanMessage::leave_older: host_leave(text, true, from); break;
    default: break;
    }
}

// Called once per frame. It reads the record without the lock because it does not write here; each
// datagram handler takes the lock and reads anew.
void ae_np_lan_host_pump(void)
{
    AeLanLobbyState st;
    if (!ae_np_read_lan_state(&st)) return;
    const int port = ae_np_lan_endpoint_port(st.endpoint);
    if (!ae_np_lan_udp_ensure(port)) return;
    const uint32_t now = ae_np_lan_ticks();
    // A stored 0 means no beacon was sent yet and announces at once. The unsigned difference
    // survives the clock's wrap: last = 0xFFFFFE00 and now = 500 give 1012 ms, so no beacon is due
    // yet.
    if (!st.started && (g_lnch_lan_beacon_announce_ms == 0 || now - g_lnch_lan_beacon_announce_ms >= kLanBeaconEveryMs)) {
        g_lnch_lan_beacon_announce_ms = now;
        const int on = 1;
        setsockopt(g_lnch_lan_udp, SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
        char beacon[kLanBeaconBuffer];
        ae_np_lan_format_beacon(&st, beacon, sizeof beacon);
        sockaddr_in everyone = any_address(port);
        everyone.sin_addr.s_addr = htonl(INADDR_BROADCAST);
        ae_np_lan_udp_sendto(everyone, beacon);
    }
    char buf[kLanDatagramBytes + 1];
    sockaddr_in from{};
    // The read comes last in the condition, so when the limit is reached the next datagram stays
    // queued instead of being taken and lost.
    for (int taken = 0; taken < kLanPumpDatagrams && g_lnch_hosting_lan && g_lnch_lan_udp >= 0 &&
                        receive_text(g_lnch_lan_udp, buf, kLanDatagramBytes, &from);
         ++taken)
        ae_np_lan_host_datagram(buf, from);
}

void ae_np_lan_guest_datagram(const char* text, const sockaddr_in& from)
{
    if (!ae_np_lan_from_host(from)) return;
    const std::string& my_id = ae_np_lan_local_player_id();
    // Parsing works on a copy, so a roster that turns out unreadable halfway leaves the stored one
    // as it was. The oldest form and START work on the stored roster directly.
    AeLanLobbyState roster = g_lnch_remote_lan_state;
    const LanMessage kind = ae_np_lan_message(text, strlen(text), nullptr);
    switch (kind) {
    case LanMessage::update4:
    case LanMessage::update3: {
        const bool with_bios = kind == LanMessage::update4;
        const bool read = with_bios ? ae_np_lan_parse_zubl4_update(text, &roster, g_lnch_lan_slot_bios)
                                    : ae_np_lan_parse_zubl3_update(text, &roster);
        if (!read) break;
        store_roster(roster);
        const int seat = ae_np_lan_find_slot_by_id(roster, my_id);
        if (seat < 0) {
            guest_drop_out();
            break;
        }
        g_lnch_lan_my_slot = seat;
        // The offers in the message were read straight into the shared table, so the local one is
        // brought up to date on top of them.
        if (with_bios) ae_np_lan_sync_local_slot_bios();
        break;
    }
    case LanMessage::update2: {
        if (!ae_np_lan_parse_zubl2_update(text, &roster)) break;
        store_roster(roster);
        const int seat = seat_by_name(roster);
        if (seat < 0)
            guest_drop_out();
        else
            g_lnch_lan_my_slot = seat;
        break;
    }
    case LanMessage::update1:
        if (!ae_np_lan_apply_zubl1_update(text, &g_lnch_remote_lan_state)) break;
        if (g_lnch_remote_lan_state.guest_name == display_name())
            g_lnch_lan_my_slot = 1 - g_lnch_remote_lan_state.host_slot;
        else
            guest_drop_out();
        break;
    case LanMessage::start: ae_np_lan_apply_start(text, &g_lnch_remote_lan_state); break;
    case LanMessage::kick:
    case LanMessage::err:
        // A refusal to a pulse ends the membership just as a kick does, for instance when the
        // password no longer matches.
        g_lnch_joined_lan = false;
        g_lnch_remote_lan = false;
        g_lnch_lan_endpoint.clear();
        g_lnch_remote_lan_state = AeLanLobbyState{};
        ae_np_lan_udp_close();
        break;
    default: break;
    }
}

// Keeps the seat alive with pulses and reads everything queued. The pulse carries name, id,
// password and BIOS offer again, so a change of the local offer reaches the host with it.
void ae_np_lan_guest_pump(void)
{
    if (!ae_np_lan_udp_ensure_unbound()) return;
    const uint32_t now = ae_np_lan_ticks();
    if (now - g_lnch_lan_join_pulse_ms >= kLanJoinPulseMs) {
        g_lnch_lan_join_pulse_ms = now;
        sockaddr_in host{};
        if (ae_np_lan_endpoint_address(g_lnch_lan_endpoint, &host))
            send_join(host, g_lnch_remote_lan_state.password.c_str());
    }
    char buf[kLanDatagramBytes + 1];
    sockaddr_in from{};
    // Tested before every read because a kick or a roster without this guest closes the socket and
    // clears the flag from inside the handler.
    while (g_lnch_remote_lan && g_lnch_lan_udp >= 0 && receive_text(g_lnch_lan_udp, buf, kLanDatagramBytes, &from))
        ae_np_lan_guest_datagram(buf, from);
}

// ---- leave, kick, move, start ------------------------------------------------------------

void ae_np_lan_leave(void)
{
    if (g_lnch_hosting_lan) {
        for (int copy = 0; copy < kLanKickCopies; ++copy)
            for (int i = 0; i < kLanMaxSeats; ++i)
                if (g_lnch_lan_peer_ok[i]) ae_np_lan_udp_sendto(g_lnch_lan_peers[i], kLanKickText);
        // Removing the file is also how guests in the same folder notice: their next
        // ae_np_lan_in_lobby finds nothing to read and drops them.
        unlink(ae_np_lan_file().c_str());
        g_lnch_hosting_lan = false;
    }
    if (g_lnch_joined_lan && g_lnch_remote_lan) {
        sockaddr_in host{};
        if (g_lnch_lan_udp >= 0 && ae_np_lan_endpoint_address(g_lnch_lan_endpoint, &host)) {
            char text[kLanLeaveBuffer];
            ae_np_lan_format_leave(text, sizeof text, ae_np_lan_local_player_id());
            ae_np_lan_udp_sendto(host, text);
        }
    } else if (g_lnch_joined_lan) {
        LanStateLock lock;
        AeLanLobbyState st;
        if (ae_np_read_lan_state(&st)) {
            // The seat is looked up by id, then by the remembered number, then by display name.
            // The host's seat is ruled out in the first two steps, so a guest does not clear it by
            // its own id or an outdated number.
            int seat = ae_np_lan_find_slot_by_id(st, ae_np_lan_local_player_id());
            if (seat == st.host_slot) seat = -1;
            const int kept = g_lnch_lan_my_slot;
            if (seat < 0 && kept >= 0 && kept < st.slot_count && kept != st.host_slot) seat = kept;
            if (seat < 0) seat = ae_np_lan_find_guest_slot_by_name(st, display_name());
            if (seat >= 0 && seat < kLanMaxSeats) {
                st.member_names[seat].clear();
                st.member_ids[seat].clear();
            }
            st.started = false;
            ae_np_write_lan_state(st);
        }
    }
    ae_np_lan_udp_close();
    g_lnch_joined_lan = false;
    g_lnch_remote_lan = false;
    g_lnch_remote_lan_state = AeLanLobbyState{};
    g_lnch_lan_endpoint.clear();
    g_lnch_lan_my_slot = -1;
    g_lnch_pending_direct_launch = OrbelLauncherCNetplayLaunch{};
}

// Needs an occupied seat other than the host's. The file is written before anyone is told, so a
// failed write returns -1 with the guest still seated and unaware.
int ae_np_lan_kick(int seat)
{
    if (!g_lnch_hosting_lan || g_lnch_joined_lan) return -1;
    LanStateLock lock;
    AeLanLobbyState st;
    if (!ae_np_read_lan_state(&st) || seat < 0 || seat >= st.slot_count || seat == st.host_slot ||
        st.member_names[seat].empty())
        return -1;
    st.member_names[seat].clear();
    st.member_ids[seat].clear();
    g_lnch_lan_slot_bios[seat] = kLanSlotBiosUnknown;
    st.started = false;
    if (!ae_np_write_lan_state(st)) return -1;
    // The copies go out before forget_peer erases the address. A file guest has no live peer, so
    // nothing is sent to it; it finds its seat gone in the file.
    for (int copy = 0; copy < kLanKickCopies && g_lnch_lan_peer_ok[seat]; ++copy)
        ae_np_lan_udp_sendto(g_lnch_lan_peers[seat], kLanKickText);
    forget_peer(seat);
    send_update_to_peers(st);
    return 0;
}

// Swaps two seats, of which either may be empty. Seat 0 cannot take part, so a host sitting there
// keeps its place.
int ae_np_lan_move(int a, int b)
{
    if (a < 0 || b < 0 || a == b || a == 0 || b == 0) return -1;
    if (!g_lnch_hosting_lan || g_lnch_joined_lan) return -1;
    LanStateLock lock;
    AeLanLobbyState st;
    if (!ae_np_read_lan_state(&st) || a >= st.slot_count || b >= st.slot_count) return -1;
    std::swap(st.member_names[a], st.member_names[b]);
    std::swap(st.member_ids[a], st.member_ids[b]);
    if (st.host_slot == a)
        st.host_slot = b;
    else if (st.host_slot == b)
        st.host_slot = a;
    // Seats 8 and above do not exist; every seat here has its address slot.
    std::swap(g_lnch_lan_peers[a], g_lnch_lan_peers[b]);
    std::swap(g_lnch_lan_peer_ok[a], g_lnch_lan_peer_ok[b]);
    st.started = false;
    if (!ae_np_write_lan_state(st)) return -1;
    send_update_to_peers(st);
    return 0;
}

// Settles the BIOS, marks the record started and tells everyone. Needs at least two occupied
// seats. The host itself launches nothing here: ae_np_lan_launch_pending sees the started record
// at a later call.
int ae_np_lan_start(const OrbelLauncherCSettings* settings)
{
    LanStateLock lock;
    AeLanLobbyState st;
    if (!ae_np_read_lan_state(&st) || ae_np_lan_member_count(st) < 2) return -1;
    if (settings && settings->bios_path[0]) ae_np_refresh_bios_offer(settings->bios_path);
    AeLanLobbyState again;
    const bool read_again = ae_np_read_lan_state(&again);
    if (read_again) st = again;
    const std::string bios = settle_session_bios(read_again ? &again : nullptr);
    lobby_copy(g_lnch_session_bios, sizeof g_lnch_session_bios, bios.c_str());
    printf("corvalith: LAN settled session BIOS = %s\n", bios.c_str());
    fflush(stdout);

    st.started = true;
    // Each start gets a new session id, and 0 is skipped: 0xFFFFFFFF + 1 wraps to 0 and becomes 1.
    st.session_id = st.session_id + 1 ? st.session_id + 1 : 1;
    char start[kLanStartBuffer];
    // Delay and prediction are brought into range only in the message: a delay of 0 goes out as 2
    // and one of 30 as 20.
    ae_np_lan_format_start(start, sizeof start, st.session_id, std::clamp(g_lnch_lobby_input_delay, 2, 20),
                           std::clamp(g_lnch_lobby_input_prediction, 2, 16), g_lnch_rollback, bios.c_str());
    // Written before anything is sent, so if the file cannot be written no guest starts a match
    // the host is not in. Guests in the folder read the same START text from it.
    if (!ae_np_write_lan_state_started(st, start)) return -1;
    // The roster goes first so that guests hold the final seats when START reaches them.
    send_update_to_peers(st);
    for (int copy = 0; copy < kLanStartCopies; ++copy)
        for (int i = 0; i < kLanMaxSeats; ++i)
            if (g_lnch_lan_peer_ok[i]) ae_np_lan_udp_sendto(g_lnch_lan_peers[i], start);
    return 0;
}

bool ae_np_lan_launch_pending(void)
{
    // Once prepared, the launch stays as it is and later calls do not rebuild it; leaving the
    // lobby clears it.
    if (g_lnch_pending_direct_launch.valid) return true;
    if (!ae_np_lan_role()) return g_lc.launch_pending != 0;
    // Only START names the session BIOS: a guest waits for it. A guest in the
    // host's folder finds it in the file, having no socket to receive it on;
    // it comes from the same read as the record, so from the same write.
    AeLanLobbyState st;
    std::string start;
    if (!ae_np_read_lan_state(&st, &start) || !st.started) return g_lc.launch_pending != 0;
    // Applied to the local record for its session id, and to the globals for match values and
    // BIOS, which the check below and fill_lan_launch read.
    if (g_lnch_joined_lan && !g_lnch_remote_lan && !start.empty()) ae_np_lan_apply_start(start.c_str(), &st);
    if (!g_lnch_hosting_lan && !g_lnch_session_bios[0]) return g_lc.launch_pending != 0;
    // Frees the port, which the host's match is about to bind itself.
    ae_np_lan_udp_close();
    fill_lan_launch(st, &g_lnch_pending_direct_launch);
    return true;
}

// ---- queries ------------------------------------------------------------------------

bool ae_np_lan_in_lobby(void)
{
    if (g_lnch_joined_lan && !g_lnch_remote_lan) {
        // A file guest checks that the host's file still seats it.
        AeLanLobbyState st;
        int seat = -1;
        if (ae_np_read_lan_state(&st)) {
            seat = ae_np_lan_find_slot_by_id(st, ae_np_lan_local_player_id());
            if (seat == st.host_slot) seat = -1;
            const int kept = g_lnch_lan_my_slot;
            // The remembered seat counts only while occupied, so a kick, which empties it, is not
            // mistaken for staying.
            if (seat < 0 && kept >= 0 && kept < seat_limit(st) && kept != st.host_slot && !st.member_names[kept].empty())
                seat = kept;
            if (seat < 0) seat = ae_np_lan_find_guest_slot_by_name(st, display_name());
        }
        if (seat < 0) {
            g_lnch_joined_lan = false;
            g_lnch_lan_endpoint.clear();
            g_lnch_lan_my_slot = -1;
        } else {
            g_lnch_lan_my_slot = seat;
        }
    }
    if (g_lnch_hosting_lan) {
        AeLanLobbyState st;
        return ae_np_read_lan_state(&st);
    }
    if (g_lnch_joined_lan) return true;
    return g_lc.in_lobby != 0;
}

// At least 1, even when the record cannot be read.
int ae_np_lan_member_rows(void)
{
    AeLanLobbyState st;
    if (!ae_np_read_lan_state(&st)) return 1;
    return std::max(1, ae_np_lan_member_count(st));
}

// The index counts occupied seats and not seat numbers: with seats 0 and 2 taken, index 1 returns
// seat 2. False past the last member.
bool ae_np_lan_member_get(int index, OrbelLauncherCNetplayMember* out)
{
    AeLanLobbyState st;
    if (!out || index < 0 || !ae_np_read_lan_state(&st)) return false;
    ae_np_lan_sync_local_slot_bios();
    for (int i = 0, row = 0; i < seat_limit(st); ++i) {
        if (st.member_names[i].empty()) continue;
        if (row++ != index) continue;
        *out = OrbelLauncherCNetplayMember{};
        out->seat = i;
        snprintf(out->name, sizeof out->name, "%.63s", st.member_names[i].c_str());
        out->ready = 1;
        out->is_host = i == st.host_slot;
        // No latency is measured for members here; -1 stands for unknown.
        out->latency_ms = -1;
        out->is_local = i == g_lnch_lan_my_slot;
        const LanSlotBios& b = g_lnch_lan_slot_bios[i];
        out->bios_known = b.known;
        out->has_scph1001 = b.can_scph1001;
        out->uses_openbios = b.prefer_openbios;
        return true;
    }
    return false;
}

// Never below 2, which is also the answer when there is no record.
int ae_np_lan_seat_count(void)
{
    AeLanLobbyState st;
    return ae_np_read_lan_state(&st) && st.slot_count > 1 ? st.slot_count : 2;
}
