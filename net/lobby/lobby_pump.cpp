// The lobby client's pump, called once per frame: it moves the WebSocket
// traffic, and before a match it finds out how the players can reach each
// other. A host advertises its public UDP endpoint (found by STUN unless the
// lobby gave it a loopback one) and announces its lobby on the LAN beacon; the
// members measure their round trip over UDP from the socket the game will use
// and over ICE with the lobby's STUN and TURN servers, and report the ICE path
// the pair would take; the lobby list's latencies are measured by a short
// sweep of pings. Every measurement is advisory: nothing here is needed for a
// game to start. Only the host's STUN discovery blocks (once per lobby).
#include "net/lobby/lobby_internal.h"
#include "net/onet/onet.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

extern "C" {

bool g_list_rtt_on_next_list = false;
// When set, this replaces onet_os_monotonic_ms as the source of lobby_now_ms, and use_lobby_clock
// passes it on to the probes and the beacon listener.
uint64_t (*g_lobby_clock_fn)(void* user) = nullptr;
void* g_lobby_clock_user = nullptr;

// The pump calls advertise_host_endpoint only while this is 1. It is 0 when there is no lobby to
// advertise and 2 once the attempt is over, whether or not an endpoint was found.
int g_host_adv_state = 0;
// Until this time advertising waits for turn_ok, because the lobby's own STUN server is used only
// once that is set.
uint64_t g_host_adv_deadline_ms = 0;
// For a host this socket is bound to local_bind, so it has to be closed before STUN discovery can
// bind the same port.
ONetRttProbe* g_rtt_probe = nullptr;
ONetLanBeacon* g_lan_beacon_pub = nullptr;
ONetLanBeacon* g_lan_beacon_listen = nullptr;
ONetIceRttProbe* g_ice_rtt = nullptr;
// The player the open ICE probe was made for. ice_latency compares it each frame and starts over
// when the peer changes.
char g_ice_rtt_peer_id[40];
int g_ice_rtt_force_relay = 0;
uint64_t g_ice_rtt_last_log_ms = 0;
char g_ice_path_reported[16];
uint64_t g_ice_path_report_ms = 0;
// The last ICE round trip a member reported, kept so that an unchanged value is not sent again
// every frame.
int s_last_report = -1;

ONetRttProbe* g_list_rtt_probe = nullptr;
bool g_list_rtt_active = false;
int g_list_rtt_pend_count = 0;
// These four arrays run in parallel: one index below g_list_rtt_pend_count describes one ping, and
// several pings may belong to the same lobby row.
int32_t g_list_rtt_pend_active[kLobbyListPings];
uint64_t g_list_rtt_sent_ts[kLobbyListPings];
uint64_t g_list_rtt_sent_ms[kLobbyListPings];
int32_t g_list_rtt_lobby_idx[kLobbyListPings];
uint64_t g_list_rtt_deadline_ms = 0;

// No credentials request goes out before this time; 0 allows one at once.
uint64_t g_turn_retry_at_ms = 0;
// The wait the next failure will use; 0 means no failure since the last reset.
uint64_t g_turn_retry_delay_ms = 0;

} // extern "C"

namespace {

constexpr uint16_t kDefaultStunPort = 19302;
constexpr uint64_t kPeerPingPeriodMs = 2500;
constexpr uint64_t kIceLogPeriodMs = 3000;
constexpr uint64_t kPathReportPeriodMs = 10000;
constexpr uint64_t kListSweepMs = 1500;
constexpr uint64_t kBeaconFreshMs = 5000;
constexpr int kListTargetsPerRow = 5;
constexpr uint64_t kTurnRetryFirstMs = 5000;
constexpr uint64_t kTurnRetryLongestMs = 60000;

// The last stamp a list ping carried.
uint64_t s_list_stamp = 0;

bool hosting()
{
    // A pending launch already ends hosting here, so the beacon publisher is closed and no
    // endpoint is advertised from then on.
    return g_lc.is_host && g_lc.in_lobby && !g_lc.launch_pending;
}

bool has_port(const char* endpoint)
{
    return !endpoint_port_is_zero(endpoint);
}

bool is_loopback_endpoint(const char* e)
{
    // The exact compares catch an address without a port and the prefix compares one with a port:
    // "localhost" and "localhost:7777" match, "localhost2" does not.
    return strcmp(e, "::1") == 0 || strncmp(e, "::1:", 4) == 0 || strncmp(e, "127.", 4) == 0 ||
           strcmp(e, "localhost") == 0 || strncmp(e, "localhost:", 10) == 0;
}

// Puts the lobby's clock behind a probe or listener it opens, so that round
// trips and beacon ages are on the clock of the lobby's deadlines.
template <typename Handle>
void use_lobby_clock(Handle* handle)
{
    if (handle && g_lobby_clock_fn) {
        handle->clock_fn = g_lobby_clock_fn;
        handle->clock_user = g_lobby_clock_user;
    }
}

// The list probe's clock. A pong names its ping only by the stamp it echoes,
// and pings sent in one millisecond would share it (answers would land on the
// wrong rows), so every reading is a fresh stamp: the clock, or one past the
// last stamp when that is not behind. Round trips are taken from the real
// send times instead (g_list_rtt_sent_ms).
uint64_t list_stamp_clock(void*)
{
    const uint64_t now = lobby_now_ms();
    // With the clock standing at 500, three readings in a row give 500, 501 and 502. The stamp is
    // not reset between sweeps, so an old sweep's stamp cannot match a new ping.
    s_list_stamp = now > s_list_stamp ? now : s_list_stamp + 1;
    return s_list_stamp;
}

void open_beacon_listener()
{
    // Safe to call every frame: an open listener is kept, and a failed open is simply tried again
    // on the next call.
    if (g_lan_beacon_listen) return;
    onet_lan_beacon_listen_open(&g_lan_beacon_listen, kONetLanBeaconPort);
    use_lobby_clock(g_lan_beacon_listen);
}

void send_rtt_report(int rtt)
{
    char text[16];
    snprintf(text, sizeof text, "%d", rtt);
    psx_lobby_send_signal(102, 0, text);
}

void raise_slot_rtt(int slot, int rtt)
{
    // The slot only ever rises here, because the UDP and ICE measurements share it and the slower
    // one is kept. UDP at 20 followed by ICE at 45 leaves 45, and a later 20 changes nothing.
    // Slots outside 0 to 7 are ignored.
    if (slot >= 0 && slot <= 7 && rtt > g_lc.slot_rtt_ms[slot]) g_lc.slot_rtt_ms[slot] = rtt;
}

// ---- host endpoint advertising --------------------------------------------

void advertise_host_endpoint()
{
    // Only the wait for the deadline leaves the state at 1. The other exits set 0 or 2, so the
    // pump does not repeat the blocking discovery every frame.
    if (!hosting()) {
        g_host_adv_state = 0;
        g_host_adv_deadline_ms = 0;
        return;
    }
    if (using_server_input_relay()) {
        g_host_adv_state = 2;
        return;
    }
    // Returning without touching the state makes the pump try again next frame. After the
    // deadline, discovery goes ahead with the default STUN server.
    if (!g_lc.turn_ok && lobby_now_ms() < g_host_adv_deadline_ms) return;
    if (!g_lc.local_bind[0]) {
        g_host_adv_state = 2;
        return;
    }
    if (!is_loopback_endpoint(g_lc.host_endpoint)) {
        onet_rtt_probe_close(&g_rtt_probe); // it holds the bind port
        char mapped[64];
        // This may block through several STUN attempts. On failure the endpoint already held stays
        // in place and is still sent below.
        const int rc = lobby_host_stun_public(mapped);
        if (rc == 0) {
            lobby_copy(g_lc.host_endpoint, sizeof g_lc.host_endpoint, mapped);
        } else {
            fprintf(stderr, "psx_lobby: STUN advertise failed (%d) — keeping %s%s\n", rc,
                    g_lc.host_endpoint[0] ? lobby_printable(g_lc.host_endpoint).c_str() : "(none)",
                    endpoint_is_public_ipv4(g_lc.host_endpoint) ? "" : " (use LAN beacon for local list RTT)");
        }
        // Reopens the probe closed above, now that discovery no longer needs the port.
        lobby_rtt_ensure();
    }
    lobby_lan_beacon_publish_update();
    g_host_adv_state = 2;
    if (g_lc.host_endpoint[0]) {
        char text[384];
        snprintf(text, sizeof text, "{\"op\":\"set_host_endpoint\",\"host_endpoint\":\"%s\"}",
                 lobby_escape(g_lc.host_endpoint).c_str());
        lobby_queue_and_flush(text);
        fprintf(stderr, "psx_lobby: advertised host_endpoint=%s (LAN via local beacon)\n",
                lobby_printable(g_lc.host_endpoint).c_str());
    }
}

// ---- LAN beacon -----------------------------------------------------------

void tend_lan_beacon()
{
    if (hosting()) {
        // Without a publisher this is tried again each frame; one that is open only needs its
        // tick.
        if (!g_lan_beacon_pub) lobby_lan_beacon_publish_update();
        if (g_lan_beacon_pub) onet_lan_beacon_publish_tick(g_lan_beacon_pub);
    } else if (g_lan_beacon_pub) {
        onet_lan_beacon_close(&g_lan_beacon_pub);
    }
    // hosting() would be the wrong test here: a host whose launch is pending must not start
    // listening either.
    if (g_lc.is_host && g_lc.in_lobby) return;
    open_beacon_listener();
    if (!g_lan_beacon_listen) return;
    // A running sweep is left alone, since starting another closes its probe and forgets the pings
    // still in flight.
    if (onet_lan_beacon_listen_pump(g_lan_beacon_listen) <= 0 || g_lc.lobby_count <= 0 || g_list_rtt_active) return;
    for (int32_t i = 0; i < g_lc.lobby_count; ++i) {
        if (g_lc.lobbies[i].rtt_ms < 0) {
            // A beacon may have supplied an address for a row that had no answer. One sweep covers
            // all unmeasured rows, so the first one found is enough; 0 keeps the latencies already
            // known.
            lobby_list_rtt_start(0);
            return;
        }
    }
}

// ---- peer latency over UDP ---------------------------------------------------------

void peer_udp_latency()
{
    // Closing the probe as soon as a launch is pending gives up the socket on local_bind.
    if (!g_lc.in_lobby || g_lc.launch_pending || g_lc.launched || using_server_input_relay()) {
        onet_rtt_probe_close(&g_rtt_probe);
        return;
    }
    // Called each frame, not just to open the probe, so that a changed session_peer or
    // host_endpoint becomes the ping target.
    lobby_rtt_ensure();
    if (!g_rtt_probe) return;
    int32_t rtt = -1;
    uint64_t echoed = 0;
    // At most one answer is taken per frame, which is enough with one ping every 2500 ms.
    if (onet_rtt_probe_pump_ex(g_rtt_probe, &rtt, &echoed) == 1) {
        const char* peer = lobby_peer_player_id();
        if (rtt >= 0 && peer) raise_slot_rtt(member_slot_for_player(peer), rtt);
        if (!g_lc.is_host) send_rtt_report(rtt);
    }
    const uint64_t now = lobby_now_ms();
    if (now >= g_lc.next_ping_ms && g_rtt_probe->peer_valid) {
        onet_rtt_probe_ping_ts(g_rtt_probe, nullptr);
        g_lc.next_ping_ms = now + kPeerPingPeriodMs;
    }
}

// ---- ICE latency and TURN credentials -----------------------------------------------

const char* state_name(uint32_t state)
{
    // The agent's state number is the index, so the order of the names matters.
    static const char* const kNames[] = {"idle", "gathering", "connecting", "connected", "completed", "failed"};
    return state < 6 ? kNames[state] : "unknown";
}

// "direct", "relay", "fail", or null for a path with nothing to report yet.
const char* path_report_of(const char* path)
{
    // Host, server reflexive and peer reflexive candidates all connect without a relay, so they
    // count as one.
    if (strcmp(path, "host") == 0 || strcmp(path, "srflx") == 0 || strcmp(path, "prflx") == 0) return "direct";
    if (strcmp(path, "relay") == 0) return "relay";
    if (strcmp(path, "failed") == 0) return "fail";
    return nullptr;
}

bool open_ice_probe(const char* peer, int force_relay)
{
    ONetIceConfig config{};
    // Without a STUN server from the lobby the library's default host is used. 3478, the standard
    // STUN and TURN port, fills in for a port that was not given.
    if (g_lc.stun_host[0]) {
        config.stun_host = g_lc.stun_host;
        config.stun_port = uint16_t(g_lc.stun_port > 0 ? g_lc.stun_port : 3478);
    } else {
        config.stun_host = onet_stun_default_host();
        config.stun_port = kDefaultStunPort;
    }
    // A TURN server is of use only with its host, user and password together. If one is missing, a
    // relay-only probe could never connect and is not opened, while an ordinary one goes on with
    // STUN alone.
    if (g_lc.turn_host[0] && g_lc.turn_user[0] && g_lc.turn_pass[0]) {
        config.turn_host = g_lc.turn_host;
        config.turn_port = uint16_t(g_lc.turn_port > 0 ? g_lc.turn_port : 3478);
        config.turn_user = g_lc.turn_user;
        config.turn_password = g_lc.turn_pass;
    } else if (force_relay) {
        return false;
    }
    ONetIpv4Addr addresses[8];
    if (onet_ipv4_enumerate(addresses, 8) > 0) config.bind_address = addresses[0].address;
    // The ICE probe does not ask for the local_bind port, which g_rtt_probe may be holding.
    config.local_port = 0;
    config.gather_allowed = uint8_t(g_lc.is_host ? 1 : 0);
    config.force_relay = uint8_t(force_relay);
    if (onet_ice_rtt_open(&g_ice_rtt, &config, lobby_ice_rtt_emit, nullptr) != 0) return false;
    // Recorded only after a successful open, because ice_latency compares both values to decide
    // whether the probe still fits.
    lobby_copy(g_ice_rtt_peer_id, sizeof g_ice_rtt_peer_id, peer);
    g_ice_rtt_force_relay = force_relay;
    fprintf(stderr, "psx_lobby: ICE RTT probe start (controlling=%d force_relay=%d)\n", g_lc.is_host, force_relay);
    fflush(stderr);
    return true;
}

void hand_signals_to_probe()
{
    // Empties the ring completely. Signals are dropped when the probe has no agent, so the caller
    // opens the probe first.
    while (g_lc.sig_count > 0) {
        const LobbySignal& s = g_lc.signals[g_lc.sig_head];
        g_lc.sig_head = (g_lc.sig_head + 1) % int32_t(kLobbySignalEntries);
        --g_lc.sig_count;
        if (!g_ice_rtt || !g_ice_rtt->agent) continue;
        ONetSignal signal{};
        // Incoming types 1 and 3 become 2 and 4 for the agent; other types pass unchanged.
        signal.type = uint32_t(s.type == 1 ? 2 : s.type == 3 ? 4 : s.type);
        signal.flag = uint8_t(s.flag);
        lobby_copy(signal.text, sizeof signal.text, s.text);
        onet_ice_agent_push_signal(g_ice_rtt->agent, &signal);
    }
}

void report_path(const char* path, uint64_t now)
{
    const char* report = path_report_of(path);
    // A path belongs to one pair of players, so it is reported only in a lobby of exactly two.
    if (!report || g_lc.member_count != 2) return;
    // A changed result goes out at once, a repeated one only every 10 seconds. After "direct" at
    // 1000 ms, "direct" at 5000 is held back and at 11000 is sent, but "relay" at 5000 is sent
    // immediately.
    if (strcmp(report, g_ice_path_reported) == 0 && now - g_ice_path_report_ms < kPathReportPeriodMs) return;
    char text[96];
    snprintf(text, sizeof text, "{\"op\":\"path_report\",\"path\":\"%s\"}", report);
    lobby_queue_text(text);
    lobby_copy(g_ice_path_reported, sizeof g_ice_path_reported, report);
    g_ice_path_report_ms = now ? now : 1;
    fprintf(stderr, "psx_lobby: path_report %s (telemetry)\n", report);
    fflush(stderr);
}

void ice_latency()
{
    if (!g_lc.in_lobby || g_lc.launch_pending || g_lc.launched || g_lc.member_count < 2) {
        lobby_ice_rtt_close();
        return;
    }
    if (!g_lc.turn_ok) {
        // turn_requested keeps this to one request at a time, and g_turn_retry_at_ms holds back
        // the next one after a failure. Until turn_ok is set, no ICE probe is opened.
        if (!g_lc.turn_requested && g_lc.connected && g_lc.sock >= 0 && lobby_now_ms() >= g_turn_retry_at_ms) {
            lobby_queue_text("{\"op\":\"get_turn_credentials\"}");
            g_lc.turn_requested = 1;
        }
        return;
    }
    const int force_relay = g_lc.caps.valid && g_lc.caps.force_turn ? 1 : 0;
    const char* peer = lobby_peer_player_id();
    if (!peer) {
        lobby_ice_rtt_close();
        return;
    }
    // Set before the probe exists, so that signals the peer sends early are queued for it.
    g_lc.sig_accept = 1;
    // A new peer or a changed relay rule needs a new probe. Signals still queued were meant for
    // the old one and are thrown away; sig_accept is set again because closing the probe clears
    // it.
    if (g_ice_rtt && (strcmp(g_ice_rtt_peer_id, peer) != 0 || g_ice_rtt_force_relay != force_relay)) {
        lobby_ice_rtt_close();
        g_lc.sig_head = g_lc.sig_tail = g_lc.sig_count = 0;
        g_lc.sig_accept = 1;
    }
    // Returning here leaves the queued signals in the ring for the next attempt. Draining first
    // would lose them.
    if (!g_ice_rtt && !open_ice_probe(peer, force_relay)) return;
    // Signals go in before the pump, so the agent can act on them in this same frame.
    hand_signals_to_probe();
    onet_ice_rtt_pump(g_ice_rtt);
    int rtt = -1;
    uint32_t state = 0;
    if (g_ice_rtt) {
        rtt = g_ice_rtt->rtt_ms;
        // A negative value means there is no measurement yet, so nothing is stored or reported.
        if (rtt >= 0) {
            raise_slot_rtt(member_slot_for_player(g_ice_rtt_peer_id), rtt);
            if (!g_lc.is_host && rtt != s_last_report) {
                send_rtt_report(rtt);
                s_last_report = rtt;
            }
        }
        state = g_ice_rtt->agent ? g_ice_rtt->agent->state : 0;
    }
    char path[16];
    onet_ice_rtt_selected_path(g_ice_rtt, path, sizeof path);
    const uint64_t now = lobby_now_ms();
    if (now - g_ice_rtt_last_log_ms >= kIceLogPeriodMs) {
        g_ice_rtt_last_log_ms = now;
        fprintf(stderr, "psx_lobby: ICE RTT state=%s path=%s rtt=%d\n", state_name(state), path, rtt);
        fflush(stderr);
    }
    report_path(path, now);
}

// ---- list latency sweep -----------------------------------------------------------

void list_sweep()
{
    if (!g_list_rtt_probe || !g_list_rtt_active) return;
    int32_t rtt = -1;
    uint64_t echoed = 0;
    // All waiting answers are read each frame, since a sweep sends many pings at once. An answer
    // whose stamp matches no pending ping is ignored.
    while (onet_rtt_probe_pump_ex(g_list_rtt_probe, &rtt, &echoed) == 1) {
        const uint64_t now = lobby_now_ms();
        for (int i = 0; i < g_list_rtt_pend_count; ++i) {
            if (!g_list_rtt_pend_active[i] || g_list_rtt_sent_ts[i] != echoed) continue;
            const int32_t row = g_list_rtt_lobby_idx[i];
            // A clock reading behind the send time counts as 0 instead of wrapping round to a huge
            // unsigned value.
            const uint64_t took = now > g_list_rtt_sent_ms[i] ? now - g_list_rtt_sent_ms[i] : 0;
            // The list may have become shorter since the ping was sent, hence the range check. A
            // latency already stored is not overwritten.
            if (row >= 0 && row < g_lc.lobby_count && g_lc.lobbies[row].rtt_ms < 0)
                g_lc.lobbies[row].rtt_ms = int32_t(took < uint64_t(kONetRttMaxMs) ? took : uint64_t(kONetRttMaxMs));
            // The first answer settles the whole row. If a row was pinged at three addresses and
            // one answers after 12 ms, the row gets 12 and the other two are no longer waited for,
            // so the sweep can end early.
            for (int j = 0; j < g_list_rtt_pend_count; ++j)
                if (g_list_rtt_lobby_idx[j] == row) g_list_rtt_pend_active[j] = 0;
            break;
        }
    }
    bool waiting = false;
    for (int i = 0; i < g_list_rtt_pend_count; ++i) waiting = waiting || g_list_rtt_pend_active[i];
    // The sweep ends when no ping is pending or after 1500 ms, whichever comes first. Rows without
    // an answer stay negative and can be picked up by a later sweep.
    if (waiting && lobby_now_ms() < g_list_rtt_deadline_ms) return;
    lobby_list_rtt_close();
}

// The hosts of the local private networks, for the LAN endpoints on them.
int local_private_networks(uint32_t* out, int max)
{
    ONetIpv4Addr addresses[16];
    const int found = onet_ipv4_enumerate(addresses, 16);
    int kept = 0;
    for (int i = 0; i < found && i < 16 && kept < max; ++i) {
        uint32_t ip = 0;
        if (lobby_parse_dotted_quad(addresses[i].address, &ip) && lobby_ip_is_private(ip)) out[kept++] = ip;
    }
    return kept;
}

// The addresses to ping for one row, in order of preference. Duplicates are dropped, and once five
// are held further ones are ignored, so whatever is added first wins.
struct Targets {
    char text[kListTargetsPerRow][64];
    int count = 0;
    void add(const char* endpoint)
    {
        if (count >= kListTargetsPerRow) return;
        for (int i = 0; i < count; ++i)
            if (strcmp(text[i], endpoint) == 0) return;
        lobby_copy(text[count++], sizeof text[0], endpoint);
    }
};

// Adds the likeliest addresses first: a fresh LAN beacon, LAN endpoints on one of our own
// networks, the remaining LAN endpoints, and last the host endpoint. The order matters because
// Targets stops at five; five distinct LAN endpoints leave no room for the host endpoint.
void collect_targets(const LobbyListEntry& row, const uint32_t* networks, int network_count, Targets& t)
{
    // An empty id is not looked up, as it would match any beacon entry whose id is also empty.
    if (g_lan_beacon_listen && row.lobby_id[0]) {
        const uint64_t now = lobby_now_ms();
        for (const ONetLanBeaconEntry& e : g_lan_beacon_listen->entries) {
            if (strcmp(e.lobby_id, row.lobby_id) != 0) continue;
            // A beacon seen at 1000 ms counts up to and including 6000 ms. Only the first entry
            // with this lobby id is considered, even if it is stale.
            if (e.last_seen_ms <= now && now - e.last_seen_ms <= kBeaconFreshMs && has_port(e.endpoint))
                t.add(e.endpoint);
            break;
        }
    }
    if (row.lan_endpoint_count == 0) {
        if (has_port(row.host_endpoint)) t.add(row.host_endpoint);
        return;
    }
    for (int pass = 0; pass < 2; ++pass) {
        for (int32_t i = 0; i < row.lan_endpoint_count; ++i) {
            uint32_t ip = 0;
            if (!lobby_private_endpoint(row.lan_endpoints[i], &ip, nullptr)) continue;
            bool same_net = false;
            for (int n = 0; n < network_count; ++n) same_net = same_net || (networks[n] >> 8) == (ip >> 8);
            if (same_net == (pass == 0)) t.add(row.lan_endpoints[i]);
        }
    }
    if (has_port(row.host_endpoint)) t.add(row.host_endpoint);
}

} // namespace

extern "C" {

uint64_t lobby_now_ms(void)
{
    return g_lobby_clock_fn ? g_lobby_clock_fn(g_lobby_clock_user) : onet_os_monotonic_ms();
}

void lobby_ice_rtt_close(void)
{
    onet_ice_rtt_close(&g_ice_rtt);
    g_ice_rtt_peer_id[0] = '\0';
    g_ice_path_reported[0] = '\0';
    g_ice_rtt_force_relay = 0;
    g_ice_rtt_last_log_ms = 0;
    g_ice_path_report_ms = 0;
    // During a launch ice_latency gets here every frame, and clearing the flag then would stop
    // signals from being accepted.
    if (!g_lc.launched && !g_lc.launch_pending) g_lc.sig_accept = 0;
}

// Forgets the pending pings along with the socket, because their row numbers refer to the list as
// it was when they were sent. Latencies already stored in the rows remain.
void lobby_list_rtt_close(void)
{
    onet_rtt_probe_close(&g_list_rtt_probe);
    g_list_rtt_active = false;
    g_list_rtt_pend_count = 0;
    memset(g_list_rtt_pend_active, 0, sizeof g_list_rtt_pend_active);
    memset(g_list_rtt_sent_ts, 0, sizeof g_list_rtt_sent_ts);
    memset(g_list_rtt_sent_ms, 0, sizeof g_list_rtt_sent_ms);
    memset(g_list_rtt_lobby_idx, 0, sizeof g_list_rtt_lobby_idx);
}

void lobby_close_all_probes(void)
{
    lobby_ice_rtt_close();
    onet_rtt_probe_close(&g_rtt_probe);
    lobby_list_rtt_close();
    onet_lan_beacon_close(&g_lan_beacon_pub);
    onet_lan_beacon_close(&g_lan_beacon_listen);
    // Resetting these with the probes makes the next connection start clean: no advertising under
    // way, and the first credentials failure again waits the shortest time.
    g_host_adv_state = 0;
    g_host_adv_deadline_ms = 0;
    g_list_rtt_on_next_list = false;
    g_turn_retry_at_ms = 0;
    g_turn_retry_delay_ms = 0;
}

// Schedules the next credentials request with a doubling wait. Successive failures wait 5, 10, 20,
// 40 and then 60 seconds each time. Returns true only for the first failure since the reset, so a
// caller can tell it from the repeats.
bool lobby_turn_retry_later(void)
{
    const bool first = g_turn_retry_delay_ms == 0;
    const uint64_t delay = first ? kTurnRetryFirstMs : g_turn_retry_delay_ms;
    g_turn_retry_at_ms = lobby_now_ms() + delay;
    g_turn_retry_delay_ms = delay * 2 < kTurnRetryLongestMs ? delay * 2 : kTurnRetryLongestMs;
    return first;
}

int endpoint_is_public_ipv4(const char* endpoint)
{
    // The last colon separates the port. An endpoint without one, or a null pointer, is not
    // public, and an IPv6 address fails the dotted quad test below.
    const char* colon = endpoint ? strrchr(endpoint, ':') : nullptr;
    // 127 characters plus the terminator just fill host.
    if (!colon || size_t(colon - endpoint) > 127) return 0;
    const int port = atoi(colon + 1);
    if (port < 1 || port > 65535) return 0;
    char host[128];
    snprintf(host, sizeof host, "%.*s", int(colon - endpoint), endpoint);
    uint32_t ip = 0;
    if (!lobby_parse_dotted_quad(host, &ip)) return 0;
    const uint32_t a = ip >> 24;
    // Beyond the private ranges this rules out 0.x.x.x, loopback, multicast and reserved addresses
    // from 224 up, and link-local 169.254.x.x, whose upper half is 0xA9FE.
    if (a < 1 || a > 223 || a == 127 || lobby_ip_is_private(ip) || (ip >> 16) == 0xA9FE) return 0;
    return 1;
}

// Asks STUN servers for the public address of the game's UDP port. out must hold 64 bytes; it is
// filled only when 0 is returned and is otherwise empty.
int lobby_host_stun_public(char* out)
{
    out[0] = '\0';
    int port = 0;
    const char* colon = strrchr(g_lc.local_bind, ':');
    if (colon) port = atoi(colon + 1);
    if (port < 1 || port > 65535) port = 7777;
    char fallback[32];
    // The same port on all interfaces. The port has to stay the same, because a NAT mapping
    // belongs to the local port it was made from.
    snprintf(fallback, sizeof fallback, "0.0.0.0:%d", port);
    const char* bind = g_lc.local_bind[0] ? g_lc.local_bind : fallback;
    const bool lobby_server = g_lc.turn_ok && g_lc.stun_host[0];
    struct Attempt {
        bool lobby_server;
        const char* bind;
    };
    // The lobby's server is tried first, on the configured address and then on all interfaces,
    // followed by the default server in the same way. Without a lobby server the first two
    // attempts use the default one as well, so it gets a second try.
    const Attempt attempts[4] = {{lobby_server, bind}, {lobby_server, fallback}, {false, bind}, {false, fallback}};
    int rc = -1;
    for (const Attempt& a : attempts) {
        ONetStunConfig config{};
        config.host = a.lobby_server ? g_lc.stun_host : nullptr;
        config.port = uint16_t(a.lobby_server ? g_lc.stun_port : kDefaultStunPort);
        config.timeout_ms = kONetStunDefaultTimeoutMs;
        char mapped[64] = "";
        rc = onet_external_udp_endpoint_discover(&config, a.bind, mapped, sizeof mapped);
        if (rc != 0) continue;
        // Discovery succeeded, but the address may still be missing or not public. Without this
        // reset the function could run out of attempts and return 0 with out empty.
        rc = -1;
        if (!mapped[0]) continue;
        if (endpoint_is_public_ipv4(mapped)) {
            lobby_copy(out, 64, mapped);
            return 0;
        }
        fprintf(stderr, "psx_lobby: STUN mapped private %s (bind=%s stun=%s) — retrying\n", mapped, a.bind,
                a.lobby_server ? g_lc.stun_host : "(default)");
    }
    return rc;
}

void lobby_lan_beacon_publish_update(void)
{
    if (!hosting() || !g_lc.lobby_id[0]) return;
    uint32_t ip = 0;
    int port = 0;
    // Only a private IPv4 address is announced on the LAN. If local_bind is anything else, a
    // publisher left from before is closed, so it does not go on announcing an old address.
    if (!lobby_private_endpoint(g_lc.local_bind, &ip, &port)) {
        onet_lan_beacon_close(&g_lan_beacon_pub);
        return;
    }
    char endpoint[64];
    snprintf(endpoint, sizeof endpoint, "%u.%u.%u.%u:%d", ip >> 24, (ip >> 16) & 255, (ip >> 8) & 255, ip & 255, port);
    if (!g_lan_beacon_pub && onet_lan_beacon_publish_open(&g_lan_beacon_pub, kONetLanBeaconPort) != 0) return;
    if (onet_lan_beacon_publish_set(g_lan_beacon_pub, g_lc.lobby_id, endpoint, g_lc.game_name) != 0) {
        // With the publisher closed, tend_lan_beacon opens and fills a new one on the next frame.
        onet_lan_beacon_close(&g_lan_beacon_pub);
        return;
    }
    fprintf(stderr, "psx_lobby: LAN beacon publish %s → %s\n", lobby_printable(g_lc.lobby_id).c_str(), endpoint);
}

void lobby_rtt_ensure(void)
{
    if (!g_lc.in_lobby || g_lc.launch_pending || g_lc.launched || using_server_input_relay()) {
        onet_rtt_probe_close(&g_rtt_probe);
        return;
    }
    if (!g_rtt_probe) {
        // The host, and a member of a lobby with fewer than three slots, measure from local_bind.
        // A member of a larger lobby gets a socket that is not tied to that address.
        const bool bound = g_lc.is_host || g_lc.max_slots < 3;
        if (onet_rtt_probe_open(&g_rtt_probe, bound ? g_lc.local_bind : nullptr) != 0) return;
        use_lobby_clock(g_rtt_probe);
    }
    // A known session peer takes precedence. Only a member falls back to host_endpoint, since for
    // the host that is its own address.
    if (has_port(g_lc.session_peer))
        onet_rtt_probe_set_peer(g_rtt_probe, g_lc.session_peer);
    else if (!g_lc.is_host && has_port(g_lc.host_endpoint))
        onet_rtt_probe_set_peer(g_rtt_probe, g_lc.host_endpoint);
}

// Starts a sweep in place of any running one. A nonzero all forgets the known latencies and
// measures each row again; 0 pings only rows without one.
void lobby_list_rtt_start(int all)
{
    lobby_list_rtt_close();
    if (g_lc.lobby_count <= 0) return;
    open_beacon_listener();
    // Reads the beacons that have already arrived, so collect_targets can use them in this sweep.
    if (g_lan_beacon_listen) onet_lan_beacon_listen_pump(g_lan_beacon_listen);
    if (onet_rtt_probe_open(&g_list_rtt_probe, nullptr) != 0) return;
    // This must replace the probe's clock before the first ping, as list_sweep tells the answers
    // apart by these stamps alone.
    g_list_rtt_probe->clock_fn = list_stamp_clock;
    uint32_t networks[8];
    const int network_count = local_private_networks(networks, 8);
    for (int32_t row = 0; row < g_lc.lobby_count; ++row) {
        LobbyListEntry& entry = g_lc.lobbies[row];
        if (all)
            entry.rtt_ms = -1;
        else if (entry.rtt_ms >= 0)
            continue;
        Targets targets;
        collect_targets(entry, networks, network_count, targets);
        // The limit covers the sweep as a whole and protects the parallel arrays. In a long list
        // the last rows may get no ping.
        for (int i = 0; i < targets.count && g_list_rtt_pend_count < int(kLobbyListPings); ++i) {
            uint64_t sent = 0;
            const uint64_t now = lobby_now_ms();
            // One socket serves all targets, with its peer changed before each ping. A ping that
            // could not be sent gets no entry, so the sweep does not wait for it.
            if (onet_rtt_probe_set_peer(g_list_rtt_probe, targets.text[i]) != 0 ||
                onet_rtt_probe_ping_ts(g_list_rtt_probe, &sent) != 0)
                continue;
            g_list_rtt_sent_ts[g_list_rtt_pend_count] = sent;
            g_list_rtt_sent_ms[g_list_rtt_pend_count] = now;
            g_list_rtt_lobby_idx[g_list_rtt_pend_count] = row;
            g_list_rtt_pend_active[g_list_rtt_pend_count] = 1;
            ++g_list_rtt_pend_count;
        }
    }
    // With nothing sent there is no answer to wait for, so the socket is closed at once.
    if (g_list_rtt_pend_count == 0) {
        lobby_list_rtt_close();
        return;
    }
    g_list_rtt_active = true;
    g_list_rtt_deadline_ms = lobby_now_ms() + kListSweepMs;
}

// The ICE probe's outlet: signals it produces go to the peer through the lobby, with their type
// unchanged.
void lobby_ice_rtt_emit(const ONetSignal* signal, void*)
{
    if (signal) psx_lobby_send_signal(int(signal->type), signal->flag, signal->text);
}

void psx_lobby_pump(void)
{
    // Comes before the connection test, so that a connect still in progress is tended too.
    lobby_finish_connect_worker();
    if (!g_lc.connected || g_lc.sock < 0) return;
    if (!g_lc.ws_open) {
        lobby_upgrade_step();
        return;
    }
    flush_pending();
    // Frames already held and frames newly read share one budget per call, so a busy connection
    // cannot hold up the game's frame. A nonzero result skips the measurements for this frame.
    if (lobby_receive_loop(kLobbyPumpFrames - drain_ws_pending(kLobbyPumpFrames)) != 0) return;
    // Runs ahead of the latency steps because it may close and reopen the probe they use.
    if (g_host_adv_state == 1) advertise_host_endpoint();
    tend_lan_beacon();
    peer_udp_latency();
    ice_latency();
    list_sweep();
}

} // extern "C"
