// What a peer signals through the lobby to an ICE agent: its description,
// candidate lines, the end of its candidates and the gathering permission,
// pushed into a fresh agent on 127.0.0.1 as the session and the probe do; and
// the readers of those texts (relay-only stripping, the public-address and
// path-kind classification).
//
// Input: byte 0 sets the agent up (bit 0 relay-only from the start, bit 1 a
// TURN server configured, so that a second description adopts relay-only
// mode); then signals, each a type byte (low three bits the type, bit 7 the
// flag) and its text up to the next NUL. The agent never gathers: it may send
// nothing to the addresses a peer names, so the permission is always given
// (taking it away would make the next description start gathering).
#include "net/ice/ice_internal.h"

#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace {

constexpr size_t kSignalTextMax = kONetSignalTextBytes - 1;

void check_stripped(const char* text)
{
    char out[kONetIceSdpBytes];
    const int32_t rc = ice_sdp_strip_non_relay(text, out);
    if (rc != 0 && rc != -1) __builtin_trap();
    const size_t length = strnlen(out, sizeof out);
    if (length == sizeof out || length > 4093) __builtin_trap();
    for (std::string_view rest(out, length); !rest.empty();) {
        const size_t end = rest.find('\n');
        if (end == std::string_view::npos) __builtin_trap(); // every kept line ends with one
        const std::string_view line = rest.substr(0, end);
        rest.remove_prefix(end + 1);
        const std::string_view body = line.substr(std::min(line.find_first_not_of(" \t"), line.size()));
        if ((body.starts_with("a=candidate:") || body.starts_with("candidate:")) &&
            line.find(" typ relay") == std::string_view::npos)
            __builtin_trap();
    }
}

void check_kind(const char* kind)
{
    for (const char* known : {"relay", "srflx", "prflx", "host", "unknown"})
        if (std::strcmp(kind, known) == 0) return;
    __builtin_trap();
}

struct Signal {
    uint32_t type;
    uint8_t flag;
    std::string text;
};

std::vector<Signal> split(const uint8_t* data, size_t size)
{
    std::vector<Signal> signals;
    for (size_t at = 0; at < size;) {
        Signal s;
        s.type = data[at] & 7;
        s.flag = data[at] >> 7;
        ++at;
        const void* nul = std::memchr(data + at, 0, size - at);
        const size_t end = nul ? size_t(static_cast<const uint8_t*>(nul) - data) : size;
        s.text.assign(reinterpret_cast<const char*>(data + at), std::min(end - at, kSignalTextMax));
        signals.push_back(std::move(s));
        at = end + 1;
    }
    return signals;
}

void no_signal(const ONetSignal*, void*) {}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1) return 0;
    const std::vector<Signal> signals = split(data + 1, size - 1);

    for (const Signal& s : signals) {
        check_stripped(s.text.c_str());
        onet_ice::candidate_is_public(s.text.c_str());
        check_kind(onet_ice::selected_path_kind(s.text.c_str(), s.text.c_str()));
    }

    ONetIceConfig config{};
    config.bind_address = "127.0.0.1";
    config.gather_allowed = 1;
    config.force_relay = data[0] & 1;
    if (data[0] & 2) {
        config.turn_host = "127.0.0.1";
        config.turn_user = "u";
        config.turn_password = "p";
    }
    ONetIceAgent* agent = onet_ice_agent_create(&config, no_signal, nullptr);
    if (!agent) __builtin_trap();
    for (const Signal& s : signals) {
        ONetSignal signal{};
        signal.type = s.type;
        signal.flag = s.type == kONetSignalGatherPermission ? 1 : s.flag;
        std::memcpy(signal.text, s.text.c_str(), s.text.size() + 1);
        const bool counted = s.type == kONetSignalRemoteCandidate && !s.text.empty() && agent->juice_agent &&
                             (!agent->force_relay || s.text.find(" typ relay") != std::string::npos);
        const uint32_t before = agent->remote_candidates;
        onet_ice_agent_push_signal(agent, &signal);
        if (agent->gathered) __builtin_trap();
        if (counted && agent->remote_candidates != before + 1) __builtin_trap();
        if (agent->remote_public_candidates > agent->remote_candidates) __builtin_trap();
        onet_ice_agent_poll(agent);
    }
    char kind[16], local[64], remote[64];
    onet_ice_agent_selected_info(agent, kind, sizeof kind, local, sizeof local, remote, sizeof remote);
    check_kind(kind);
    onet_ice_agent_destroy(agent);
    return 0;
}
