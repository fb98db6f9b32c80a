// The session start and end: the netplay start-up record becomes one onet
// session (a fresh record, a UDP route to the peer or an ICE agent whose
// signals travel through the online lobby) and the description in g_np the
// pump and the diagnostics read. Slot-indexed arrays follow from the record's
// slot and slot count, so both are checked before anything is created. The
// rollback binding, its episode record and snapshot ring are the game host's.
#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "net/ice/ice.h"
#include "net/lobby/lobby.h"
#include "net/onet/onet.h"
#include "runtime/devices/sio.h"
#include "state/netplay/netplay_internal.h"
#include "state/rollback/rollback_engine.h"

using namespace state_netplay;

namespace {

// Frame magic of this system's sessions; the session word comes from the
// session id, so two games on one port never read each other's frames.
constexpr uint32_t kNetplayMagic = 0x4E56524Fu;
constexpr int32_t kMaxSlots = 8;
constexpr int32_t kMaxFrames = 64; // half the input ring: more delay or prediction than this cannot work
// One bit per slot: the 8 slots of kMaxSlots give 0xFF, so a change to either constant needs the
// other changed with it.
constexpr uint32_t kSlotMaskAll = 0xFFu;

// Counts the sessions described in this run. It is raised before use, so the first session gets
// serial 1, and stopping a session leaves it alone.
uint32_t s_session_serial = 0;

// Returns 0 so that a caller can refuse and return in one statement: the start function passes it
// on as its int result, and in open_udp and open_ice it converts to false. The format attribute
// has the compiler check the arguments against the format string.
[[gnu::format(printf, 3, 4)]] int refuse(char* why, size_t why_len, const char* format, ...)
{
    char text[256];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    std::fprintf(stderr, "corvalith: netplay session refused: %s\n", text);
    if (why && why_len) std::snprintf(why, why_len, "%s", text);
    return 0;
}

// A text cut to fit, always terminated.
void copy_text(char* out, size_t capacity, const char* text)
{
    if (!capacity) return;
    // n is at most capacity - 1, which keeps the terminator below inside the buffer. A null text
    // leaves an empty string.
    const size_t n = text ? strnlen(text, capacity - 1) : 0;
    if (n) std::memcpy(out, text, n);
    out[n] = '\0';
}

uint32_t session_word(uint32_t session_id)
{
    // The bytes are taken low to high by shifting, not by copying memory, so peers of either byte
    // order hash the same sequence: id 0x01020304 is hashed as 04 03 02 01.
    const uint8_t bytes[4] = {uint8_t(session_id), uint8_t(session_id >> 8), uint8_t(session_id >> 16),
                              uint8_t(session_id >> 24)};
    return onet_fnv1a(bytes, sizeof bytes);
}

// Succeeds only if the text splits into host and port and the host then resolves. The caller lends
// the host buffer, which carries the host part from the first step to the second.
bool resolve(const char* endpoint, sockaddr_in* out, char* host, size_t host_capacity)
{
    uint16_t port = 0;
    return onet_os_parse_hostport(endpoint, host, host_capacity, &port) == 0 &&
           onet_os_resolve_sockaddr(host, port, out) == 0;
}

// ---- the lobby client as the session's lobby ----

void lobby_pump(void)
{
    psx_lobby_pump();
}

int lobby_open(void)
{
    return g_lc.sock >= 0 && g_lc.ws_open ? 1 : 0;
}

int lobby_pop_signal(int32_t* type, int32_t* flag, char* text, size_t capacity)
{
    // With an empty queue or a head outside the array, the answer is 0 and the caller's outputs
    // stay untouched.
    if (g_lc.sig_count <= 0 || g_lc.sig_head < 0 || g_lc.sig_head >= int32_t(kLobbySignalEntries)) return 0;
    const LobbySignal& e = g_lc.signals[g_lc.sig_head];
    *type = e.type;
    *flag = e.flag;
    // The precision stops the read one byte before the end of the entry, so a text that fills its
    // array without a terminator is not read past.
    std::snprintf(text, capacity, "%.*s", int(sizeof e.text - 1), e.text);
    // The queue is a ring: from the last index, kLobbySignalEntries - 1, the head returns to 0.
    g_lc.sig_head = (g_lc.sig_head + 1) % int32_t(kLobbySignalEntries);
    --g_lc.sig_count;
    return 1;
}

int lobby_send_signal(int type, int flag, const char* text)
{
    return psx_lobby_send_signal(type, flag, text);
}

// The way out for the local agent's signals. The link is looked up at each call, so a table
// installed later takes effect, and without a send link the signal is dropped.
void agent_signal(const ONetSignal* signal, void*)
{
    if (g_netplay_lobby_links.send_signal)
        g_netplay_lobby_links.send_signal(int(signal->type), int(signal->flag), signal->text);
}

void push_ice_signal(ONetIceAgent* agent, const ONetSignal* signal)
{
    onet_ice_agent_push_signal(agent, signal);
}

// A single link is enough to count as installed, so a host's partly filled table is kept and its
// gaps are not filled from the lobby client.
bool links_installed(void)
{
    const NetplayLobbyLinks& l = g_netplay_lobby_links;
    return l.pump || l.open || l.pop_signal || l.send_signal;
}

// The lobby's name for the match of this lobby id, from its list.
void match_name_of(const char* lobby_id, char* out, size_t capacity)
{
    out[0] = '\0';
    // An empty id ends the loop at once, so it cannot match an entry with an empty id. The index
    // is held below both the reported count and the array's capacity.
    for (int32_t i = 0; lobby_id[0] && i < g_lc.lobby_count && i < int32_t(kLobbyMaxLobbies); ++i) {
        if (std::strcmp(g_lc.lobbies[i].lobby_id, lobby_id) == 0) copy_text(out, capacity, g_lc.lobbies[i].name);
    }
}

uint64_t sched_clock(void*)
{
    return state_rollback::rb_now_ms();
}

// ---- the route ----

bool open_udp(ONetSession* s, const NetplayConfig& c, char* why, size_t why_len)
{
    sockaddr_in local{};
    char host[128];
    if (!resolve(c.bind, &local, host, sizeof host)) return refuse(why, why_len, "bind endpoint '%s' is not host:port", c.bind);
    sockaddr_in peer{};
    const bool has_peer = c.peer[0] != '\0';
    if (has_peer && !resolve(c.peer, &peer, host, sizeof host))
        return refuse(why, why_len, "peer endpoint '%s' is not host:port", c.peer);
    // Only slot 0 may start without a peer, since it can wait for guests to reach it; a guest has
    // nobody to send to.
    if (!has_peer && c.slot != 0) return refuse(why, why_len, "a guest needs the host's endpoint (peer)");
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0) return refuse(why, why_len, "no UDP socket");
    // The descriptor is not yet in the session here, and the caller only frees the record after a
    // failure, so it has to be closed on this path.
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0 || onet_os_set_nonblocking(fd) != 0) {
        ::close(fd);
        return refuse(why, why_len, "cannot bind %s", c.bind);
    }
    // From here the session owns the socket. Stop closes it on the strength of kind 1 and a
    // descriptor that is not negative.
    ONetTransport& t = s->transport;
    t.kind = 1;
    t.sock = fd;
    if (has_peer) {
        t.peer_addr = peer;
        // A given peer fixes the route whatever the slot count. Without one, a host of 3 slots
        // takes the multi_peer branch and a host of 2 the learn_peer branch.
        t.peer_valid = 1;
    } else if (c.slots > 2) {
        t.multi_peer = 1; // the host relays between its guests
    } else {
        t.learn_peer = 1;
    }
    return true;
}

bool open_ice(ONetSession* s, const NetplayConfig& c, char* why, size_t why_len)
{
    char host[128] = "";
    uint16_t port = 0;
    onet_os_parse_hostport(c.bind, host, sizeof host, &port);
    ONetIceConfig ic{};
    ic.stun_host = g_lc.stun_host;
    ic.stun_port = uint16_t(g_lc.stun_port);
    // Without a TURN server these fields keep the null and zero values of the initialiser.
    if (g_lc.turn_ok) {
        ic.turn_host = g_lc.turn_host;
        ic.turn_port = uint16_t(g_lc.turn_port);
        ic.turn_user = g_lc.turn_user;
        ic.turn_password = g_lc.turn_pass;
    }
    ic.bind_address = std::strcmp(host, "0.0.0.0") == 0 ? "" : host;
    ic.gather_allowed = c.slot == 0 ? 1 : 0; // the host is the controlling agent
    ic.force_relay = c.force_turn ? 1 : 0;
    ONetIceAgent* agent = onet_ice_agent_create(&ic, agent_signal, nullptr);
    if (!agent) return refuse(why, why_len, "the ICE agent could not be created");
    onet_ice_session_attach(s, agent);
    s->transport.sock = -1;
    // The route for signals coming in, the counterpart of agent_signal; it is installed once an
    // agent exists to receive them.
    g_np_push_ice_signal = push_ice_signal;
    if (c.slot == 0) ice_gather_now(agent);
    return true;
}

// Runs after the route is open, because it publishes the session as active and copies the agent
// pointer that open_ice attached.
void describe(const NetplayConfig& c, ONetSession* s)
{
    const bool ice = c.transport == kNetplayTransportIce;
    g_np.session = s;
    g_np.active = 1;
    g_np.slot_count = c.slots;
    g_np.local_slot = uint32_t(c.slot);
    g_np.rollback = c.mode == 1 ? 1 : 0;
    g_np.online = ice ? 1 : 0;
    g_np.is_host = c.slot == 0 ? 1 : 0;
    g_np.input_delay = c.input_delay;
    g_np.prediction = c.prediction;
    g_np.force_input_relay = c.force_input_relay;
    g_np.session_id = c.session_id;
    g_np.session_serial = ++s_session_serial;
    g_np.slot_mask = c.slot_mask;
    g_np.ice = s->ice;
    copy_text(g_np.bind, sizeof g_np.bind, c.bind);
    copy_text(g_np.peer, sizeof g_np.peer, c.peer);
    g_np.contract.slot_count = c.slots;
    if (ice) {
        g_np.turn_configured = g_lc.turn_ok ? 1 : 0;
        copy_text(g_np.stun_host, sizeof g_np.stun_host, g_lc.stun_host);
        copy_text(g_np.turn_host, sizeof g_np.turn_host, g_lc.turn_host);
        g_np.stun_port = uint32_t(g_lc.stun_port);
        g_np.turn_port = uint32_t(g_lc.turn_port);
        copy_text(g_np.lobby_id, sizeof g_np.lobby_id, g_lc.lobby_id);
        match_name_of(g_lc.lobby_id, g_np.match_name, sizeof g_np.match_name);
        if (g_lc.url_host[0]) {
            char url[sizeof g_lc.url_host + sizeof g_lc.url_path + 16];
            std::snprintf(url, sizeof url, "%s://%s:%d%s", g_lc.secure ? "wss" : "ws", g_lc.url_host,
                          int(g_lc.url_port), g_lc.url_path);
            copy_text(g_np.lobby_server, sizeof g_np.lobby_server, url);
        }
    }
    // The binding is cleared first, so nothing from an earlier session stays in it. The delay is
    // bound by address, so a later change to g_np.input_delay is seen through it.
    g_sb = RbeSchedBinding{};
    g_sb.input_delay = &g_np.input_delay;
    g_sb.clock_ms = sched_clock;
}

} // namespace

extern "C" {

const NetplayLobbyLinks kNetplayLobbyClientLinks = {lobby_pump, lobby_open, lobby_pop_signal, lobby_send_signal};

// Returns 1 with the session published in g_np, or 0 with the reason in why. A record refused by
// the range checks leaves a running session untouched.
int psx_netplay_session_start(const NetplayConfig* config, char* why, size_t why_len)
{
    if (why && why_len) why[0] = '\0';
    if (!config) return refuse(why, why_len, "no start-up record");
    const NetplayConfig& c = *config;
    if (c.slots < 1 || c.slots > kMaxSlots)
        return refuse(why, why_len, "%d slots (a session has 1 to %d)", c.slots, kMaxSlots);
    if (c.slot < 0 || c.slot >= c.slots)
        return refuse(why, why_len, "slot %d is not below the slot count %d", c.slot, c.slots);
    if (c.input_delay < 0 || c.input_delay > kMaxFrames)
        return refuse(why, why_len, "input delay %d (0 to %d frames)", c.input_delay, kMaxFrames);
    if (c.prediction < 0 || c.prediction > kMaxFrames)
        return refuse(why, why_len, "prediction %d (0 to %d frames)", c.prediction, kMaxFrames);

    auto* s = static_cast<ONetSession*>(std::calloc(1, sizeof(ONetSession)));
    if (!s) return refuse(why, why_len, "out of memory");
    // The checks above make these narrowings lossless: slots reach 8, the slot 7, and delay and
    // prediction 64.
    s->slot_count = uint8_t(c.slots);
    s->local_slot = uint8_t(c.slot);
    s->delay = s->input_delay = uint8_t(c.input_delay);
    s->prediction = uint8_t(c.prediction);
    s->magic = kNetplayMagic;
    s->session_word = session_word(c.session_id);
    s->slot_mask = c.slot_mask & kSlotMaskAll;
    s->start_authority = c.slot == 0 ? 1 : 0;
    s->peer_filter = -1;
    s->state = 1;
    // The zeroed record would otherwise name descriptor 0, which is a valid one; -1 means no
    // socket.
    s->transport.sock = -1;

    // The old session goes before the new route opens, since its socket may still hold the port
    // the new one binds. If opening then fails, no session is left running.
    if (g_np.session) psx_netplay_session_stop();
    if (!links_installed()) g_netplay_lobby_links = kNetplayLobbyClientLinks;
    const bool opened =
        c.transport == kNetplayTransportIce ? open_ice(s, c, why, why_len) : open_udp(s, c, why, why_len);
    if (!opened) {
        // Freeing the record is enough, as both open functions return false without leaving a
        // socket or agent behind.
        std::free(s);
        return 0;
    }
    describe(c, s);
    std::fprintf(stderr, "corvalith: netplay session start slot=%d slots=%d delay=%d %s %s\n", c.slot, c.slots,
                 c.input_delay, g_np.online ? "ice" : "udp", g_np.rollback ? "rollback" : "delay");
    return 1;
}

void psx_netplay_session_stop(void)
{
    ONetSession* s = g_np.session;
    // Unpublished before the teardown, so code that looks at g_np meanwhile finds no session
    // rather than one being taken apart. A second stop finds null and just resets the pump.
    g_np.session = nullptr;
    g_np.active = 0;
    if (s) {
        // The peer would otherwise wait for this side's inputs with nothing to say why.
        onet_session_send_bye(s);
        // The goodbye above needs the transport, so the socket and the agent are released after it
        // and the record that holds them is freed last.
        onet_session_state_finish(s, 0);
        if (s->transport.kind == 1 && s->transport.sock >= 0) ::close(s->transport.sock);
        onet_ice_agent_destroy(s->ice);
        std::free(s);
        // The guest played on the host's cards: its own come back.
        memcard_import_end_session();
    }
    netplay_pump_reset();
}

} // extern "C"
