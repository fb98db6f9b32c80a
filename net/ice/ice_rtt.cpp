// The ICE round-trip probe the lobby runs before a match: an ICE agent with
// the lobby's STUN and TURN settings whose signals the lobby relays, one
// restart into relay-only mode when no connection forms within 3.5 s, and,
// once connected, "ONETIR1 / PING / <ms>" every two seconds answered by
// "ONETIR1 / PONG / <the same text>" over the selected pair. It reports the
// last round-trip time and the kind of path ICE selected. Runs on the lobby
// client's thread; only the agent's rings and state are shared with the ICE
// layer's thread.
#include "net/ice/ice_internal.h"
#include "net/ice/ice_layer.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr char kMagic[] = "ONETIR1";
constexpr size_t kTakenBytes = 255;
constexpr size_t kMaxHandled = 159;

uint64_t now_ms(const ONetIceRttProbe* p)
{
    return p->clock_fn ? p->clock_fn(p->clock_user) : onet_os_monotonic_ms();
}

bool connected(uint32_t state)
{
    return state == 3 || state == 4;
}

// Sends a probe datagram when it fits 1..95 characters and the agent is connected.
bool send_probe(ONetIceRttProbe* p, const char* text, int length)
{
    if (length < 1 || length > int(kONetIceRttMaxDatagram) || !p->agent->juice_agent ||
        !connected(onet_ice::agent_state(p->agent)))
        return false;
    return icel_send(p->agent->juice_agent, text, size_t(length)) >= 0;
}

void set_path(ONetIceRttProbe* p, const char* path)
{
    snprintf(p->path, sizeof p->path, "%s", path);
}

} // namespace

namespace onet_ice {

void ice_rtt_take(ONetIceRttProbe* p, const uint8_t* data, size_t length, uint64_t now)
{
    const size_t taken = length < kTakenBytes ? length : kTakenBytes;
    if (taken < 1 || taken > kMaxHandled) return;
    char text[kMaxHandled + 1];
    memcpy(text, data, taken);
    text[taken] = '\0';
    // Three lines: magic, verb, value (the value runs to the next LF or the end).
    char* verb = strchr(text, '\n');
    if (!verb) return;
    *verb++ = '\0';
    char* value = strchr(verb, '\n');
    if (!value) return;
    *value++ = '\0';
    if (char* end = strchr(value, '\n')) *end = '\0';
    if (strcmp(text, kMagic) != 0) return;
    if (strcmp(verb, "PING") == 0) {
        char pong[kONetIceRttMaxDatagram + 64];
        const int n = snprintf(pong, sizeof pong, "%s\nPONG\n%s\n", kMagic, value);
        send_probe(p, pong, n);
    } else if (strcmp(verb, "PONG") == 0) {
        unsigned long long sent = 0;
        if (sscanf(value, "%llu", &sent) != 1 || now < sent) return;
        const uint64_t rtt = now - sent;
        p->rtt_ms = int32_t(rtt > uint64_t(kONetIceRttMaxMs) ? uint64_t(kONetIceRttMaxMs) : rtt);
    }
}

} // namespace onet_ice

void ice_rtt_emit_bridge(const ONetSignal* signal, void* user)
{
    auto* p = static_cast<ONetIceRttProbe*>(user);
    if (p && p->emit && signal) p->emit(signal, p->emit_user);
}

int32_t onet_ice_rtt_open(ONetIceRttProbe** out, const ONetIceConfig* config,
                          void (*emit)(const ONetSignal* signal, void* user), void* emit_user)
{
    if (!out) return -1;
    *out = nullptr;
    if (!config) return -1;
    auto* p = static_cast<ONetIceRttProbe*>(calloc(1, sizeof(ONetIceRttProbe)));
    if (!p) return -1;
    p->emit = emit;
    p->emit_user = emit_user;
    p->rtt_ms = -1;
    p->start_ms = now_ms(p);
    set_path(p, "pending");
    const ONetIceConfig copy = *config;
    p->agent = onet_ice_agent_create(&copy, ice_rtt_emit_bridge, p);
    if (!p->agent) {
        free(p);
        return -1;
    }
    if (!copy.gather_allowed) {
        p->agent->gather_deferred = 1;
    } else if (ice_gather_now(p->agent) != 0) {
        onet_ice_agent_destroy(p->agent);
        free(p);
        return -1;
    }
    *out = p;
    return 0;
}

void onet_ice_rtt_pump(ONetIceRttProbe* p)
{
    if (!p || !p->agent) return;
    ONetIceAgent* a = p->agent;
    onet_ice_agent_poll(a);
    uint32_t s = onet_ice::agent_state(a);
    uint64_t now = now_ms(p);

    if (!p->fallback_tried && !a->force_relay && a->turn_count > 0 && s <= 2 && now - p->start_ms >= kONetIceRttFallbackMs) {
        p->fallback_tried = 1;
        if (onet_ice_agent_restart_force_relay(a) == 0) {
            p->start_ms = now;
            p->rtt_ms = -1;
            set_path(p, "pending");
        }
        onet_ice_agent_poll(a);
        s = onet_ice::agent_state(a);
    }

    if (connected(s)) {
        char kind[16];
        onet_ice_agent_selected_info(a, kind, sizeof kind, nullptr, 0, nullptr, 0);
        set_path(p, kind);
        uint8_t datagram[kONetIceRxBytes];
        size_t length = 0;
        while (onet_ice_agent_take_datagram(a, datagram, sizeof datagram, &length) && length > 0)
            onet_ice::ice_rtt_take(p, datagram, length, now_ms(p));
        if (p->next_ping_ms == 0 || now >= p->next_ping_ms) {
            const uint64_t t = now_ms(p);
            char ping[kONetIceRttMaxDatagram + 32];
            const int n = snprintf(ping, sizeof ping, "%s\nPING\n%llu\n", kMagic, (unsigned long long)t);
            if (send_probe(p, ping, n)) p->next_ping_ms = t + kONetIceRttPingPeriodMs;
        }
    } else if (s == 5) {
        set_path(p, "failed");
    }
}

void onet_ice_rtt_close(ONetIceRttProbe** probe)
{
    if (!probe || !*probe) return;
    onet_ice_agent_destroy((*probe)->agent);
    free(*probe);
    *probe = nullptr;
}

int32_t onet_ice_rtt_selected_path(const ONetIceRttProbe* p, char* buffer, size_t capacity)
{
    if (!buffer || capacity == 0) return 0;
    const char* text = !p ? "none" : p->path[0] ? p->path : "pending";
    return int32_t(snprintf(buffer, capacity, "%s", text));
}
