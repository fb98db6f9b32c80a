// What other instances on the LAN send, through the LAN lobby's readers. The
// first byte picks the receiver (its value modulo 3): 0 a host with its lobby
// in the state file (PING, BROWSE, JOIN and LEAVE in both forms), 1 a network
// guest (the four roster generations, START, KICK and refusals), 2 the beacon
// reader and the table of lobbies a browse sweep fills; its top bit sends the
// datagrams from a stranger's address instead of the host's (or a seated
// member's). The rest are datagrams separated by NUL bytes, as receivers read
// them: a C text of at most 1,535 bytes.
//
// No socket is open: what a receiver would send is dropped. The state file
// lives in a private folder in memory where there is one, since every seat
// change rewrites it.
#include "fuzz/fuzz_folder.h"
#include "net/lan/lan_internal.h"

#include <arpa/inet.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

sockaddr_in address(const char* ip, int port)
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    inet_pton(AF_INET, ip, &a.sin_addr);
    return a;
}

uint64_t fixed_clock(void*)
{
    return 900000;
}

void set_up_host()
{
    AeLanLobbyState st;
    st.lobby_name = "Room";
    st.endpoint = "127.0.0.1:7777";
    st.password = "pw";
    st.member_names[0] = "Hana";
    st.member_ids[0] = ae_np_lan_local_player_id();
    ae_np_write_lan_state(st);
    g_lnch_hosting_lan = true;
    g_lnch_lan_endpoint = st.endpoint;
    g_lnch_lan_my_slot = 0;
    // Seat 1 joined from 127.0.0.1:40001 before.
    g_lnch_lan_peer_ok[1] = true;
    g_lnch_lan_peers[1] = address("127.0.0.1", 40001);
}

void set_up_guest()
{
    g_lnch_joined_lan = g_lnch_remote_lan = true;
    g_lnch_lan_endpoint = "127.0.0.1:7777";
    g_lnch_lan_my_slot = 1;
    AeLanLobbyState& st = g_lnch_remote_lan_state;
    st.endpoint = g_lnch_lan_endpoint;
    st.member_names[0] = "Hana";
    st.member_ids[0] = "host-id";
    st.member_names[1] = "Gil";
    st.member_ids[1] = ae_np_lan_local_player_id();
    strcpy(g_lc.display_name, "Gil");
}

bool is_session_bios(const char* text)
{
    return !text[0] || !strcmp(text, "openbios") || !strcmp(text, "scph1001");
}

void check_roster(const AeLanLobbyState& st)
{
    if (st.slot_count < 2 || st.slot_count > kLanMaxSeats || st.host_slot < 0 || st.host_slot >= st.slot_count)
        __builtin_trap();
}

void check()
{
    bool ok = g_lnch_lan_my_slot >= -1 && g_lnch_lan_my_slot < kLanMaxSeats && g_lnch_lan_discovered_n >= 0 &&
              g_lnch_lan_discovered_n <= kLanDiscoveredMax && is_session_bios(g_lnch_session_bios) &&
              g_lnch_lobby_input_delay >= 2 && g_lnch_lobby_input_delay <= 20 && g_lnch_lobby_input_prediction >= 2 &&
              g_lnch_lobby_input_prediction <= 16;
    for (const LanSlotBios& b : g_lnch_lan_slot_bios)
        ok = ok && (!b.known || b.can_openbios || b.can_scph1001) && b.known >= 0 && b.known <= 1;
    for (int i = 0; ok && i < g_lnch_lan_discovered_n; ++i) {
        const LanDiscoveredLobby& e = g_lnch_lan_discovered[i];
        ok = memchr(e.endpoint, 0, sizeof e.endpoint) && memchr(e.lobby_name, 0, sizeof e.lobby_name) &&
             e.slot_count >= 2 && e.slot_count <= kLanMaxSeats && e.input_delay >= 2 && e.input_delay <= 20 &&
             e.input_prediction >= 2 && e.input_prediction <= 16 && e.session_id != 0;
    }
    if (!ok) __builtin_trap();
    AeLanLobbyState st;
    if (ae_np_read_lan_state(&st)) check_roster(st);
    if (g_lnch_remote_lan) check_roster(g_lnch_remote_lan_state);
}

} // namespace

// The working folder stays where the corpus paths point.
static std::string s_state_folder;

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    s_state_folder = fuzz_folder().string();
    char in_memory[] = "/dev/shm/corvalith_fuzz_lan_XXXXXX";
    if (mkdtemp(in_memory)) {
        s_state_folder = in_memory;
        static std::string remove_at_exit = s_state_folder;
        std::atexit([] { std::filesystem::remove_all(remove_at_exit); });
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1) return 0;
    ae_np_netplay_reset();
    g_lan_state_folder = s_state_folder.c_str();
    memset(&g_lc, 0, sizeof g_lc);
    lobby_client_reset_keep_identity();
    g_lan_clock_fn = fixed_clock;
    const int role = data[0] % 3;
    const bool stranger = data[0] & 0x80;
    sockaddr_in from = address("127.0.0.1", 7777);
    if (role == 0) {
        set_up_host();
        from = stranger ? address("127.0.0.1", 50000) : g_lnch_lan_peers[1];
    } else if (role == 1) {
        set_up_guest();
        if (stranger) from = address("10.0.0.9", 7777);
    }
    const std::string all(reinterpret_cast<const char*>(data + 1), size - 1);
    for (size_t at = 0; at <= all.size();) {
        size_t end = all.find('\0', at);
        if (end == std::string::npos) end = all.size();
        const std::string datagram = all.substr(at, std::min<size_t>(end - at, kLanDatagramBytes));
        if (role == 0) {
            ae_np_lan_host_datagram(datagram.c_str(), from);
        } else if (role == 1) {
            ae_np_lan_guest_datagram(datagram.c_str(), from);
            if (!g_lnch_joined_lan) set_up_guest();
        } else {
            LanDiscoveredLobby e;
            from.sin_port = htons(uint16_t(at));
            if (ae_np_lan_read_beacon(datagram.substr(0, kLanBrowseBytes).c_str(), &from, &e)) {
                e.last_seen_ms = uint32_t(at);
                ae_np_lan_discovered_upsert(e);
            }
        }
        check();
        at = end + 1;
    }
    ae_np_lan_discovered_prune();
    check();
    return 0;
}
