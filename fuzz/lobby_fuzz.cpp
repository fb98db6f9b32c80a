// What a lobby server sends, through the lobby client's readers. The first
// byte picks the way in: 0 the bytes as received on an open WebSocket, in two
// reads, through the frame reader and the dispatcher; 1 texts separated by NUL
// bytes, handed to the dispatcher one after another (so that sequences such
// as created, lobby_update and launch are reached without framing); 2 the
// bytes as the server's answer to the upgrade request, read from a socket
// pair, then the frames after it. The second byte sets up the client: its
// player id, a room it is in or hosts, an open signal ring, its game.
//
// A message can make the client ping the endpoints of a lobby list. The
// target runs in a network namespace of its own so that nothing it sends
// leaves the process's sandbox; where no namespace can be had, inputs that
// could start a list sweep are skipped.
#include "net/lobby/lobby_internal.h"

#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

bool g_isolated = false;

uint64_t fixed_clock(void*)
{
    return 100000;
}

void set_up(uint8_t role)
{
    psx_lobby_disconnect();
    memset(&g_lc, 0, sizeof g_lc);
    lobby_client_reset_keep_identity();
    g_lobby_clock_fn = fixed_clock;
    g_lobby_max_slots = 2 + (role >> 6);
    g_list_rtt_on_next_list = role & 0x20;
    s_last_report = -1;
    if (role & 1) strcpy(g_lc.player_id, "p1");
    if (role & 2) g_lc.in_lobby = g_lc.room_valid = 1;
    if (role & 4) g_lc.is_host = 1;
    if (role & 8) g_lc.sig_accept = 1;
    if (role & 16) {
        strcpy(g_lc.game_name, "Quest");
        strcpy(g_lc.game_version, "dev");
    }
    strcpy(g_lc.local_bind, "127.0.0.1:7000");
    strcpy(g_lc.url_host, "lobby.invalid");
    strcpy(g_lc.peer_addr, "127.0.0.1");
    g_lc.connected = 1;
}

void check()
{
    const LobbyClient& c = g_lc;
    bool ok = c.lobby_count >= 0 && c.lobby_count <= int32_t(kLobbyMaxLobbies) && c.member_count >= 0 &&
              c.member_count <= int32_t(kLobbyMaxMembers) && c.sig_count >= 0 &&
              c.sig_count <= int32_t(kLobbySignalEntries) && c.out_count >= 0 && c.out_count <= int32_t(kLobbyOutTexts) &&
              c.rx_len <= sizeof c.rx_buf && c.hs_len < sizeof c.hs_buf;
    for (int32_t i = 0; ok && i < c.lobby_count; ++i) {
        const LobbyListEntry& e = c.lobbies[i];
        ok = e.lan_endpoint_count >= 0 && e.lan_endpoint_count <= int32_t(kLobbyLanEndpoints) &&
             memchr(e.lobby_id, 0, sizeof e.lobby_id) && memchr(e.host_endpoint, 0, sizeof e.host_endpoint);
    }
    ok = ok && memchr(c.session_peer, 0, sizeof c.session_peer) && memchr(c.host_endpoint, 0, sizeof c.host_endpoint) &&
         memchr(c.caps.language, 0, sizeof c.caps.language) && memchr(c.last_error, 0, sizeof c.last_error);
    ok = ok && c.caps.input_delay >= 0 && c.caps.input_delay <= 20 &&
         (!c.caps.valid || (c.caps.input_prediction >= 2 && c.caps.input_prediction <= 16));
    if (!ok) __builtin_trap();
}

void received(const uint8_t* data, size_t size)
{
    g_lc.ws_open = 1;
    const size_t first = size / 2;
    for (const auto& [from, length] : {std::pair{size_t(0), first}, std::pair{first, size - first}}) {
        const size_t room = sizeof g_lc.rx_buf - g_lc.rx_len;
        const size_t n = length < room ? length : room;
        memcpy(g_lc.rx_buf + g_lc.rx_len, data + from, n);
        g_lc.rx_len += n;
        // As pumps would: a share of frames at a time until no whole one is left.
        while (g_lc.connected && drain_ws_pending(kLobbyPumpFrames) > 0) check();
        check();
        if (!g_lc.connected) return;
    }
}

void texts(const uint8_t* data, size_t size)
{
    const std::string all(reinterpret_cast<const char*>(data), size);
    for (size_t at = 0; at <= all.size();) {
        size_t end = all.find('\0', at);
        if (end == std::string::npos) end = all.size();
        lobby_dispatch(all.substr(at, end - at).c_str());
        check();
        at = end + 1;
    }
}

void upgrade_answer(const uint8_t* data, size_t size)
{
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, pair) != 0) return;
    const ssize_t written = send(pair[1], data, size, MSG_NOSIGNAL);
    (void)written;
    shutdown(pair[1], SHUT_WR);
    g_lc.sock = pair[0];
    for (int i = 0; i < 4 && g_lc.connected && !g_lc.ws_open; ++i) lobby_upgrade_step();
    check();
    if (g_lc.ws_open) lobby_receive_loop(kLobbyPumpFrames);
    check();
    psx_lobby_disconnect();
    close(pair[1]);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    g_isolated = unshare(CLONE_NEWNET) == 0 || unshare(CLONE_NEWUSER | CLONE_NEWNET) == 0;
    if (!g_isolated) fprintf(stderr, "lobby_fuzz: no network namespace; inputs that could ping are skipped\n");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 2) return 0;
    if (!g_isolated && memmem(data, size, "lobbies", 7)) return 0;
    set_up(data[1]);
    switch (data[0] % 3) {
    case 0: received(data + 2, size - 2); break;
    case 1: texts(data + 2, size - 2); break;
    case 2: upgrade_answer(data + 2, size - 2); break;
    }
    psx_lobby_disconnect();
    return 0;
}
