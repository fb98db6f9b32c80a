// The onet session over an ICE agent: the callback route (send on the
// selected pair, receive from the agent's datagram ring) and the operations
// the session pump calls for its relay-fallback supervision, its polling and
// its statistics. Creating the session and the agent stays with the netplay
// session driver; attaching one to the other is here.
#include "net/ice/ice_internal.h"
#include "net/ice/ice_layer.h"

namespace {

void agent_facts(ONetIceAgent* a, ONetIceFacts* out)
{
    *out = {};
    if (!a) return;
    out->state = onet_ice::agent_state(a);
    out->force_relay = a->force_relay;
    out->relay_fallback_done = a->relay_fallback_done;
    out->turn_count = a->turn_count;
    out->remote_candidates = a->remote_candidates;
    out->remote_public_candidates = a->remote_public_candidates;
}

} // namespace

const ONetIceOps g_onet_ice_session_ops = {
    agent_facts,
    onet_ice_agent_poll,
    onet_ice_agent_restart_force_relay,
    onet_ice_agent_selected_info,
};

int onet_ice_transport_send(void* user, const void* data, size_t length)
{
    auto* a = static_cast<ONetIceAgent*>(user);
    if (!a || !a->juice_agent) return -1;
    return icel_send(a->juice_agent, static_cast<const char*>(data), length);
}

int onet_ice_transport_recv(void* user, void* buffer, size_t capacity, size_t* length)
{
    return onet_ice_agent_take_datagram(static_cast<ONetIceAgent*>(user), buffer, capacity, length) ? 0 : 1;
}

int32_t onet_ice_session_attach(ONetSession* s, ONetIceAgent* a)
{
    if (!s || !a) return -1;
    s->transport.kind = 2;
    s->transport.send_cb = onet_ice_transport_send;
    s->transport.recv_cb = onet_ice_transport_recv;
    s->transport.cb_user = a;
    s->ice = a;
    s->state = 0;
    s->ice_start_ms = s->clock_fn ? s->clock_fn(s->clock_user) : onet_os_monotonic_ms();
    g_onet_ice_ops = &g_onet_ice_session_ops;
    return 0;
}
