// The ICE agent: one ICE layer agent per netplay peer, configured with STUN
// and TURN, whose callbacks queue local candidates (32 lines) and received
// datagrams (512: two whole state-transfer windows) under the agent's lock
// for the owner's thread to take. The owner relays the local description,
// candidates and end of gathering to the remote peer and pushes the peer's
// back in.
//
// Relay-only mode keeps only relayed candidates in everything the agent
// signals and takes in (the layer still gathers host candidates; the peer
// never hears of them), and drops the STUN server. An agent enters it once:
// by its owner's restart, or by adopting a peer that restarted into it (a
// second remote description). Remote candidates are classified as public or
// not by their address (the fifth field), for the session's early fallback.
#include "net/ice/ice_internal.h"
#include "net/ice/ice_layer.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace {

// These literals reach stderr in two ways. Those without a %s go through fputs as they stand,
// while kLogSelected, kLogRelayMismatch and kLogAddresses are fprintf formats that need exactly
// two strings, the local side first and the remote side second.
constexpr char kLogForceRelayTurn[] =
    "onet_ice: force_relay — strip non-relay from SDP/trickle (no STUN/srflx; libjuice may still gather local host)\n";
constexpr char kLogForceRelayNoTurn[] =
    "onet_ice: force_relay set but no TURN server in ONetIceConfig — agent created without relay\n";
constexpr char kLogAutoFallback[] =
    "onet_ice: auto TURN fallback — restarting ICE with force_relay (STUN/host path failed or stalled)\n";
constexpr char kLogPeerRestart[] = "onet_ice: peer ICE restart — adopting force_relay\n";
constexpr char kLogSelected[] = "onet_ice: selected candidates\n  local:  %s\n  remote: %s\n";
constexpr char kLogRelayMismatch[] =
    "onet_ice: force_relay but pair is local=%s remote=%s (libjuice still gathers local host; non-relay was "
    "stripped from signaled SDP/trickle)\n";
constexpr char kLogAddresses[] = "onet_ice: selected addresses local=%s remote=%s\n";
constexpr char kLogFailed[] = "onet_ice: state=FAILED (check STUN/TURN / NAT path)\n";

constexpr size_t kSelectedLineBytes = 512;
// The most text bytes the strip may write, newlines included. The terminating zero then lands at
// index 4093 at the latest, inside a buffer of kONetIceSdpBytes.
constexpr size_t kStripLimit = 4093;
constexpr char kRelayMark[] = " typ relay";

struct KindMark {
    const char* mark;
    const char* kind;
};
// The leading space makes each mark match the type field of a candidate line, not the tail of
// another word. candidate_kind returns the first row found and hands out these literals, so
// callers may keep the pointer.
constexpr KindMark kKindMarks[] = {
    {" typ relay", "relay"}, {" typ srflx", "srflx"}, {" typ prflx", "prflx"}, {" typ host", "host"}};

// Private, loopback and link-local ranges: a remote candidate there is not public.
struct Range {
    // An address is in the range when (ip & mask) == base, so base must have no bit outside mask.
    // Example from the fourth row: 0xAC140105 & 0xFFF00000 gives 0xAC100000, a match, while
    // 0xAC200001 gives 0xAC200000 and is outside.
    uint32_t base, mask;
};
constexpr Range kNonPublic[] = {{0x0A000000u, 0xFF000000u},
                                {0x7F000000u, 0xFF000000u},
                                {0xA9FE0000u, 0xFFFF0000u},
                                {0xAC100000u, 0xFFF00000u},
                                {0xC0A80000u, 0xFFFF0000u}};

const char* candidate_kind(const char* line)
{
    for (const KindMark& k : kKindMarks)
        if (strstr(line, k.mark)) return k.kind;
    return "unknown";
}

bool has_relay_mark(const char* text)
{
    return strstr(text, kRelayMark) != nullptr;
}

// Null counts as empty, and longer text is cut to capacity - 1 characters with its terminating
// zero kept.
void copy_text(char* out, size_t capacity, const char* text)
{
    snprintf(out, capacity, "%s", text ? text : "");
}

const char* or_none(const char* text)
{
    return text && text[0] ? text : "(none)";
}

// Holds the agent's lock for a scope, so early returns release it too. The mutex has default
// attributes and must not be locked twice by one thread: code inside such a scope must not call a
// function that opens another one on the same agent.
struct Locked {
    explicit Locked(ONetIceAgent* a) : a_(a) { pthread_mutex_lock(&a_->lock); }
    ~Locked() { pthread_mutex_unlock(&a_->lock); }
    Locked(const Locked&) = delete;
    Locked& operator=(const Locked&) = delete;

private:
    ONetIceAgent* a_;
};

// Four dot-separated decimal numbers, each below 256, and nothing else.
bool dotted_ipv4(const char* text, uint32_t* ip)
{
    uint32_t value = 0;
    const char* p = text;
    for (int part = 0; part < 4; ++part) {
        // The dot is required and consumed only between parts, so a leading dot fails at the digit
        // check below.
        if (part > 0 && *p++ != '.') return false;
        if (*p < '0' || *p > '9') return false;
        uint32_t n = 0;
        for (int digits = 0; *p >= '0' && *p <= '9'; ++p) {
            // Three digits at most keep n below 1000, so it cannot overflow however long the digit
            // run is.
            if (++digits > 3) return false;
            n = n * 10 + uint32_t(*p - '0');
        }
        if (n > 255) return false;
        value = value << 8 | n;
    }
    if (*p) return false;
    *ip = value;
    return true;
}

// Builds the layer's settings from the record's own copies, so recreate can call it again long
// after the caller's ONetIceConfig is gone. The remote side's data is not part of it and has to be
// pushed in again afterwards.
IceLayerAgent* create_layer(ONetIceAgent* a)
{
    IceLayerConfig c{};
    if (a->stun_host[0] && !a->force_relay) {
        c.stun_server_host = a->stun_host;
        c.stun_server_port = a->stun_port;
    }
    if (a->turn_count == 1) {
        c.turn_servers = &a->turn_server;
        c.turn_servers_count = 1;
    }
    if (a->bind_address[0]) c.bind_address = a->bind_address;
    // Begin and end are equal, which pins one port; 0 makes the layer skip the range and leaves
    // the choice open.
    c.local_port_range_begin = a->local_port;
    c.local_port_range_end = a->local_port;
    // The role is set here, when the layer agent is made: the peer that may gather first is the
    // controlling one.
    c.controlling = int(a->gather_allowed);
    c.cb_state_changed = onet_ice::on_state_changed;
    c.cb_candidate = onet_ice::on_candidate;
    c.cb_gathering_done = onet_ice::on_gathering_done;
    c.cb_recv = onet_ice::on_recv;
    c.user_ptr = a;
    return icel_create(&c);
}

// A fresh ICE layer agent with the current settings, in relay-only mode from
// now on when asked. The old one is destroyed first, so no callback touches
// the record while it is reset (the callbacks read force_relay).
int32_t recreate(ONetIceAgent* a, bool enter_relay_only)
{
    icel_destroy(a->juice_agent);
    a->juice_agent = nullptr;
    if (enter_relay_only) {
        a->force_relay = 1;
        // Set on both ways into relay-only mode, so a peer that adopted the other's restart can no
        // longer start one of its own.
        a->relay_fallback_done = 1;
    }
    {
        Locked g(a);
        a->rx_read = a->rx_write = a->rx_count = 0;
        a->cand_read = a->cand_write = a->cand_count = 0;
        a->gathering_done = 0;
        a->state = 0;
    }
    // Everything below describes one layer agent's exchange and must start over with the new one.
    // The permission to gather, the servers and force_relay belong to the peer and stay.
    a->remote_described = 0;
    a->gathered = 0;
    a->gather_deferred = 0;
    a->selection_logged = 0;
    a->remote_candidates = 0;
    a->remote_public_candidates = 0;
    a->juice_agent = create_layer(a);
    return a->juice_agent ? 0 : -1;
}

// Calls the owner directly on the current thread. The signal lives on this stack frame, so the
// callback must copy whatever it wants to keep.
void signal_owner(ONetIceAgent* a, uint32_t type, const char* text)
{
    if (!a->on_signal) return;
    ONetSignal s{};
    s.type = type;
    copy_text(s.text, sizeof s.text, text);
    a->on_signal(&s, a->signal_user);
}

void apply_remote_description(ONetIceAgent* a, const char* text)
{
    // A description was already applied to this layer agent, so another one means the peer
    // restarted with new credentials, and a fresh layer agent has to take it. Relay-only mode is
    // adopted only with a TURN server; an agent already in that mode stays in it, since recreate
    // never clears the flag.
    if (a->remote_described) {
        const bool adopt = a->turn_count > 0 && !a->force_relay;
        if (adopt) fputs(kLogPeerRestart, stderr);
        if (recreate(a, adopt) != 0) return;
    }
    if (!a->juice_agent) return;
    char stripped[kONetIceSdpBytes];
    if (a->force_relay && ice_sdp_strip_non_relay(text, stripped) == 0) text = stripped;
    if (icel_set_remote_description(a->juice_agent, text) != 0) return;
    // Set only once the layer accepted the text. After a refused description the next one is
    // therefore still treated as the first and does not recreate the agent.
    a->remote_described = 1;
    // A peer without permission gathers only now, as the answering side, and so does one whose
    // restart was put off. If it has gathered already, the call does nothing.
    if (a->gather_deferred || !a->gather_allowed) ice_gather_now(a);
}

void apply_remote_candidate(ONetIceAgent* a, const char* text)
{
    // The filter comes before the counters, so in relay-only mode they cover only the candidates
    // that are handed to the layer. A line sent twice is counted twice.
    if (a->force_relay && !has_relay_mark(text)) return;
    ++a->remote_candidates;
    if (onet_ice::candidate_is_public(text)) ++a->remote_public_candidates;
    icel_add_remote_candidate(a->juice_agent, text);
}

} // namespace

namespace onet_ice {

// Walks five blank-separated fields: foundation, component, transport, priority, address. A line
// with fewer fields, a host name or an IPv6 address is not public, because dotted_ipv4 accepts
// nothing but four numbers.
bool candidate_is_public(const char* line)
{
    const char* p = line;
    if (strncmp(p, "a=", 2) == 0) p += 2;
    if (strncmp(p, "candidate:", 10) == 0) p += 10;
    char field[128] = "";
    for (int i = 0; i < 5; ++i) {
        p += strspn(p, " \t");
        const size_t n = strcspn(p, " \t");
        if (n == 0) return false;
        // A field cut to 127 characters is still far longer than any dotted address, so cutting
        // cannot turn a bad field into a valid one.
        if (i == 4) snprintf(field, sizeof field, "%.*s", int(n < 127 ? n : 127), p);
        p += n;
    }
    uint32_t ip = 0;
    if (!dotted_ipv4(field, &ip)) return false;
    for (const Range& r : kNonPublic)
        if ((ip & r.mask) == r.base) return false;
    return true;
}

// Both lines must be non-null. Example: local host with remote srflx gives "srflx", local relay
// with remote host gives "relay", and a remote line without a known type leaves the answer to the
// local line.
const char* selected_path_kind(const char* local_line, const char* remote_line)
{
    const char* local_kind = candidate_kind(local_line);
    const char* remote_kind = candidate_kind(remote_line);
    if (strcmp(local_kind, "relay") == 0 || strcmp(remote_kind, "relay") == 0) return "relay";
    return strcmp(remote_kind, "unknown") != 0 ? remote_kind : local_kind;
}

uint32_t agent_state(ONetIceAgent* a)
{
    Locked g(a);
    return a->state;
}

// The lock covers only the store of the new state. The pair queries and the writes to stderr come
// after its release, so the owner's thread does not wait on them. A state outside 1 to 5 is stored
// as 0, disconnected.
void on_state_changed(IceLayerAgent* layer, int state, void* user)
{
    auto* a = static_cast<ONetIceAgent*>(user);
    {
        Locked g(a);
        a->state = state >= 1 && state <= 5 ? uint32_t(state) : 0;
    }
    // Either of the two connected states may log the pair. The flag is set only after a successful
    // query, so if the first finds no pair a later one tries again; recreate clears it for the new
    // layer agent.
    if ((state == 3 || state == 4) && !a->selection_logged && layer) {
        char local[kSelectedLineBytes], remote[kSelectedLineBytes];
        if (icel_get_selected_candidates(layer, local, sizeof local, remote, sizeof remote) == 0) {
            fprintf(stderr, kLogSelected, or_none(local), or_none(remote));
            a->selection_logged = 1;
            const char* local_kind = candidate_kind(local);
            const char* remote_kind = candidate_kind(remote);
            // This only reports. Either side not being relayed is enough, for instance a local
            // host candidate paired with a remote relayed one.
            if (a->force_relay && (strcmp(local_kind, "relay") != 0 || strcmp(remote_kind, "relay") != 0))
                fprintf(stderr, kLogRelayMismatch, local_kind, remote_kind);
            char local_address[kSelectedLineBytes], remote_address[kSelectedLineBytes];
            icel_get_selected_addresses(layer, local_address, sizeof local_address, remote_address,
                                        sizeof remote_address);
            fprintf(stderr, kLogAddresses, or_none(local_address), or_none(remote_address));
        }
    } else if (state == 5) {
        fputs(kLogFailed, stderr);
    }
}

void on_candidate(IceLayerAgent*, const char* line, void* user)
{
    auto* a = static_cast<ONetIceAgent*>(user);
    if (!line || !line[0] || (a->force_relay && !has_relay_mark(line))) return;
    Locked g(a);
    // A full ring gives up its oldest line for the new one. With read and write both at 5 and 32
    // queued, read moves to 6 and the count to 31, then the new line takes slot 5 and the count is
    // 32 again.
    if (a->cand_count == kONetIceCandidateEntries) {
        a->cand_read = (a->cand_read + 1) % kONetIceCandidateEntries;
        --a->cand_count;
    }
    copy_text(a->cand_ring[a->cand_write], kONetIceCandidateBytes, line);
    a->cand_write = (a->cand_write + 1) % kONetIceCandidateEntries;
    ++a->cand_count;
}

void on_gathering_done(IceLayerAgent*, void* user)
{
    auto* a = static_cast<ONetIceAgent*>(user);
    Locked g(a);
    // Only a flag, which the next onet_ice_agent_poll takes, clears and turns into the
    // end-of-candidates signal.
    a->gathering_done = 1;
}

void on_recv(IceLayerAgent*, const char* data, size_t size, void* user)
{
    auto* a = static_cast<ONetIceAgent*>(user);
    // A datagram larger than a ring entry is dropped whole, not cut, which is also what keeps the
    // memcpy below inside e.data.
    if (!data || size < 1 || size > kONetIceRxBytes) return;
    Locked g(a);
    // When the owner falls behind, the oldest datagram makes room, so the ring holds the latest
    // 512.
    if (a->rx_count == kONetIceRxEntries) {
        a->rx_read = (a->rx_read + 1) % kONetIceRxEntries;
        --a->rx_count;
    }
    ONetIceRxEntry& e = a->rx_ring[a->rx_write];
    memcpy(e.data, data, size);
    e.length = size;
    a->rx_write = (a->rx_write + 1) % kONetIceRxEntries;
    ++a->rx_count;
}

} // namespace onet_ice

ONetIceAgent* onet_ice_agent_create(const ONetIceConfig* config,
                                    void (*on_signal)(const ONetSignal* signal, void* user), void* signal_user)
{
    if (!config) return nullptr;
    // Zero-filling matters: empty rings, state 0 and every unset text or flag rely on it, and only
    // non-zero settings are written below.
    auto* a = static_cast<ONetIceAgent*>(calloc(1, sizeof(ONetIceAgent)));
    if (!a) return nullptr;
    pthread_mutex_init(&a->lock, nullptr);
    a->on_signal = on_signal;
    a->signal_user = signal_user;
    if (config->stun_host && config->stun_host[0]) copy_text(a->stun_host, sizeof a->stun_host, config->stun_host);
    a->stun_port = config->stun_port ? config->stun_port : uint16_t(kONetIceDefaultPort);
    // All three texts are needed. Without them turn_count stays 0, which also rules out the
    // relay-only restart and the adoption of a peer's.
    if (config->turn_host && config->turn_host[0] && config->turn_user && config->turn_user[0] &&
        config->turn_password && config->turn_password[0]) {
        copy_text(a->turn_host, sizeof a->turn_host, config->turn_host);
        copy_text(a->turn_user, sizeof a->turn_user, config->turn_user);
        copy_text(a->turn_password, sizeof a->turn_password, config->turn_password);
        // These pointers lead into the record itself, so the record must stay at its address and
        // must not be copied by value.
        a->turn_server = {a->turn_host, a->turn_user, a->turn_password,
                          config->turn_port ? config->turn_port : uint16_t(kONetIceDefaultPort)};
        a->turn_count = 1;
    }
    if (config->bind_address && config->bind_address[0])
        copy_text(a->bind_address, sizeof a->bind_address, config->bind_address);
    a->local_port = config->local_port;
    a->force_relay = config->force_relay ? 1 : 0;
    a->gather_allowed = config->gather_allowed ? 1 : 0;
    // Last, because the layer is given this record as its user pointer: the lock and the settings
    // its callbacks use have to be ready first.
    a->juice_agent = create_layer(a);
    if (!a->juice_agent) {
        pthread_mutex_destroy(&a->lock);
        free(a);
        return nullptr;
    }
    if (a->force_relay) fputs(a->turn_count ? kLogForceRelayTurn : kLogForceRelayNoTurn, stderr);
    return a;
}

void onet_ice_agent_destroy(ONetIceAgent* a)
{
    if (!a) return;
    // The layer goes before the mutex and the record, since its callbacks lock the one and write
    // to the other.
    icel_destroy(a->juice_agent);
    pthread_mutex_destroy(&a->lock);
    free(a);
}

// recreate marks the fallback as done before it builds the new layer agent, so a failed attempt
// uses up the one restart too. An agent created relay-only has not used it yet.
int32_t onet_ice_agent_restart_force_relay(ONetIceAgent* a)
{
    if (!a || a->turn_count == 0 || a->relay_fallback_done) return -1;
    fputs(kLogAutoFallback, stderr);
    if (recreate(a, true) != 0) return -1;
    if (a->gather_allowed) return ice_gather_now(a);
    // Without permission the gathering waits for a gather permission signal or the peer's next
    // description, whichever comes first.
    a->gather_deferred = 1;
    return 0;
}

int32_t ice_gather_now(ONetIceAgent* a)
{
    if (!a) return -1;
    // Repeated calls succeed without a second gathering or a second description signal, so callers
    // need not check first.
    if (a->gathered) return 0;
    if (!a->juice_agent || icel_gather_candidates(a->juice_agent) < 0) return -1;
    a->gathered = 1;
    a->gather_deferred = 0;
    char description[kONetIceSdpBytes];
    // Gathering has started by now, so a missing description is still reported as success; the
    // owner just gets no description signal.
    if (icel_get_local_description(a->juice_agent, description, sizeof description) < 0) return 0;
    char stripped[kONetIceSdpBytes];
    const char* text = description;
    if (a->force_relay && ice_sdp_strip_non_relay(description, stripped) == 0) text = stripped;
    signal_owner(a, kONetSignalLocalDescription, text);
    return 0;
}

// Moves the queued lines to the stack under the lock and calls the owner after releasing it. The
// ICE thread is then not held up by the callback, and the callback may call into the agent without
// locking twice.
void onet_ice_agent_poll(ONetIceAgent* a)
{
    if (!a) return;
    char lines[kONetIceCandidateEntries][kONetIceCandidateBytes];
    uint32_t count = 0;
    uint32_t done = 0;
    {
        Locked g(a);
        while (a->cand_count > 0 && count < kONetIceCandidateEntries) {
            memcpy(lines[count++], a->cand_ring[a->cand_read], kONetIceCandidateBytes);
            a->cand_read = (a->cand_read + 1) % kONetIceCandidateEntries;
            --a->cand_count;
        }
        // Read in the same locked section as the lines, so every candidate still queued when
        // gathering ended is signalled before the end-of-candidates signal.
        done = a->gathering_done;
        a->gathering_done = 0;
    }
    for (uint32_t i = 0; i < count; ++i) signal_owner(a, kONetSignalLocalCandidate, lines[i]);
    if (done) signal_owner(a, kONetSignalEndOfCandidates, "");
}

void onet_ice_agent_push_signal(ONetIceAgent* a, const ONetSignal* s)
{
    if (!a || !s) return;
    switch (s->type) {
    case kONetSignalRemoteDescription:
        if (s->text[0]) apply_remote_description(a, s->text);
        break;
    case kONetSignalRemoteCandidate:
        if (s->text[0] && a->juice_agent) apply_remote_candidate(a, s->text);
        break;
    case kONetSignalEndOfCandidates:
        if (a->juice_agent) icel_set_remote_gathering_done(a->juice_agent);
        break;
    case kONetSignalGatherPermission:
        a->gather_allowed = s->flag ? 1 : 0;
        // Permission starts only a gathering that was put off by a restart. In other cases it is
        // just recorded, and the owner calls ice_gather_now itself.
        if (a->gather_allowed && a->gather_deferred && a->juice_agent) ice_gather_now(a);
        break;
    default: break;
    }
}

void onet_ice_agent_selected_info(ONetIceAgent* a, char* kind, size_t kind_capacity, char* local,
                                  size_t local_capacity, char* remote, size_t remote_capacity)
{
    // Cleared first, so a null agent or a missing layer agent leaves empty texts. With a layer
    // agent but no selected pair, the kind is "unknown" and both addresses are empty.
    if (kind && kind_capacity) kind[0] = '\0';
    if (local && local_capacity) local[0] = '\0';
    if (remote && remote_capacity) remote[0] = '\0';
    if (!a || !a->juice_agent) return;
    char local_line[kSelectedLineBytes], remote_line[kSelectedLineBytes];
    const char* path = "unknown";
    if (icel_get_selected_candidates(a->juice_agent, local_line, sizeof local_line, remote_line,
                                     sizeof remote_line) == 0)
        path = onet_ice::selected_path_kind(local_line, remote_line);
    if (kind && kind_capacity) copy_text(kind, kind_capacity, path);
    char local_address[kSelectedLineBytes], remote_address[kSelectedLineBytes];
    // The result can be ignored: the layer empties both buffers before it looks for a pair.
    icel_get_selected_addresses(a->juice_agent, local_address, sizeof local_address, remote_address,
                                sizeof remote_address);
    if (local && local_capacity) copy_text(local, local_capacity, local_address);
    if (remote && remote_capacity) copy_text(remote, remote_capacity, remote_address);
}

// A datagram longer than capacity loses its tail for good, because its slot is released either
// way. A null buffer takes nothing from the ring.
int32_t onet_ice_agent_take_datagram(ONetIceAgent* a, void* buffer, size_t capacity, size_t* length)
{
    if (length) *length = 0;
    if (!a || !buffer) return 0;
    Locked g(a);
    if (a->rx_count == 0) return 0;
    const ONetIceRxEntry& e = a->rx_ring[a->rx_read];
    const size_t n = e.length < capacity ? size_t(e.length) : capacity;
    memcpy(buffer, e.data, n);
    if (length) *length = n;
    a->rx_read = (a->rx_read + 1) % kONetIceRxEntries;
    --a->rx_count;
    return 1;
}

int32_t ice_sdp_strip_non_relay(const char* text, char* out)
{
    if (!out) return -1;
    out[0] = '\0';
    if (!text) return 0;
    size_t used = 0;
    for (const char* p = text; *p;) {
        const size_t n = strcspn(p, "\r\n");
        const std::string_view line(p, n);
        p += n;
        // CR LF counts as one line end, a lone CR or LF as one too. Kept lines are written with LF
        // only, and blank lines survive.
        if (*p == '\r' && p[1] == '\n') p += 2;
        else if (*p) ++p;
        // Leading blanks are skipped only for the candidate test; the line is copied with them. On
        // an all-blank line the search returns npos, which std::min turns into the line's size,
        // giving an empty body instead of an exception.
        const std::string_view body = line.substr(std::min(line.find_first_not_of(" \t"), line.size()));
        const bool candidate = body.starts_with("a=candidate:") || body.starts_with("candidate:");
        if (candidate && line.find(kRelayMark) == std::string_view::npos) continue;
        // The 1 is for the newline. With 4,000 bytes used, a line of 92 just fits at 4,093, while
        // one of 93 returns -1 and leaves out terminated after the previous line.
        if (used + line.size() + 1 > kStripLimit) return -1;
        memcpy(out + used, line.data(), line.size());
        used += line.size();
        out[used++] = '\n';
        out[used] = '\0';
    }
    return 0;
}
