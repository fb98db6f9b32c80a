// The UDP round-trip probe: "ONETDJ1 / PING / <sender's ms>" answered by
// "ONETDJ1 / PONG / <the same text>". Both sides run the same code: every
// probe answers pings, and a probe without a peer adopts the first pinger so
// it can measure in turn. A pong carries its own send time, so the probe keeps
// no record of pings in flight; the sender of a pong is not checked (any pong
// echoing a time not in the future counts). Non-blocking, no allocation after
// open, nothing printed.
#include "net/onet/onet.h"
#include "net/reach/reach_internal.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr char kMagic[] = "ONETDJ1";

// Splits off the text up to the next line feed (or the end); `next` is
// null when no line feed followed. Trailing CR and LF are not part of it.
struct Line {
    const char* text = "";
    size_t length = 0;
    bool present = false;
    bool is(const char* word) const { return present && length == strlen(word) && memcmp(text, word, length) == 0; }
};

Line take_line(const char** cursor)
{
    Line l;
    if (!*cursor) return l;
    const char* p = *cursor;
    const char* end = strchr(p, '\n');
    l.text = p;
    l.length = end ? size_t(end - p) : strlen(p);
    l.present = true;
    while (l.length > 0 && (p[l.length - 1] == '\r' || p[l.length - 1] == '\n')) --l.length;
    *cursor = end ? end + 1 : nullptr;
    return l;
}

// "host:port" with a host of at most 127 characters and a port 1..65535.
int32_t parse_endpoint(const char* text, sockaddr_in* out)
{
    char host[128];
    uint16_t port = 0;
    if (onet_os_parse_hostport(text, host, sizeof host, &port) != 0 || port == 0) return -1;
    return onet_os_resolve_sockaddr(host, port, out);
}

} // namespace

namespace reach {

int32_t rtt_probe_take(ONetRttProbe* h, const char* text, const sockaddr_in& from, int32_t* rtt_ms_out,
                       uint64_t* echoed_ms_out)
{
    const char* cursor = text;
    const Line magic = take_line(&cursor);
    const Line verb = take_line(&cursor);
    const Line value = take_line(&cursor);
    if (!magic.is(kMagic)) return 0;
    if (verb.is("PING")) {
        const char* echo = value.length ? value.text : "0";
        const size_t echo_length = value.length ? value.length : 1;
        if (echo_length <= kONetRttMaxEcho && h->sock >= 0) {
            char pong[kONetRttMaxDatagram + 16];
            const int n = snprintf(pong, sizeof pong, "%s\nPONG\n%.*s\n", kMagic, int(echo_length), echo);
            sendto(h->sock, pong, size_t(n), 0, reinterpret_cast<const sockaddr*>(&from), sizeof from);
        }
        if (!h->peer_valid) {
            h->peer = from;
            h->peer_valid = 1;
        }
        return 0;
    }
    if (!verb.is("PONG") || value.length == 0) return 0;
    char digits[kONetRttMaxDatagram + 1];
    memcpy(digits, value.text, value.length);
    digits[value.length] = '\0';
    unsigned long long echoed = 0;
    if (sscanf(digits, "%llu", &echoed) != 1) return 0;
    if (echoed_ms_out) *echoed_ms_out = echoed;
    if (!rtt_ms_out) return 0;
    const uint64_t now = clock_now(h->clock_fn, h->clock_user);
    if (now < echoed) return 0;
    const uint64_t rtt = now - echoed;
    *rtt_ms_out = int32_t(rtt > uint64_t(kONetRttMaxMs) ? uint64_t(kONetRttMaxMs) : rtt);
    return 1;
}

} // namespace reach

int32_t onet_rtt_probe_open(ONetRttProbe** out, const char* bind_text)
{
    if (!out) return -1;
    *out = nullptr;
    sockaddr_in local{};
    local.sin_family = AF_INET;
    if (bind_text && bind_text[0] && parse_endpoint(bind_text, &local) != 0) return -1;
    auto* h = static_cast<ONetRttProbe*>(calloc(1, sizeof(ONetRttProbe)));
    if (!h) return -1;
    const int fd = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    const int one = 1;
    if (fd < 0 || setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 || onet_os_set_nonblocking(fd) != 0 ||
        bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
        if (fd >= 0) close(fd);
        free(h);
        return -1;
    }
    h->sock = fd;
    *out = h;
    return 0;
}

int32_t onet_rtt_probe_set_peer(ONetRttProbe* h, const char* peer_text)
{
    if (!h) return -1;
    h->peer_valid = 0;
    memset(&h->peer, 0, sizeof h->peer);
    if (!peer_text || !peer_text[0]) return 0;
    sockaddr_in peer{};
    if (parse_endpoint(peer_text, &peer) != 0) return -1;
    h->peer = peer;
    h->peer_valid = 1;
    return 0;
}

int32_t onet_rtt_probe_ping_ts(ONetRttProbe* h, uint64_t* sent_ms_out)
{
    if (!h || !h->peer_valid || h->sock < 0) return -1;
    const uint64_t now = reach::clock_now(h->clock_fn, h->clock_user);
    char ping[64];
    const int n = snprintf(ping, sizeof ping, "%s\nPING\n%llu\n", kMagic, (unsigned long long)now);
    if (sendto(h->sock, ping, size_t(n), 0, reinterpret_cast<const sockaddr*>(&h->peer), sizeof h->peer) < 0)
        return -1;
    if (sent_ms_out) *sent_ms_out = now;
    return 0;
}

int32_t onet_rtt_probe_pump_ex(ONetRttProbe* h, int32_t* rtt_ms_out, uint64_t* echoed_ms_out)
{
    if (!h || h->sock < 0) return -1;
    for (;;) {
        char text[kONetRttMaxDatagram + 1];
        sockaddr_in from{};
        socklen_t from_len = sizeof from;
        const ssize_t n =
            recvfrom(h->sock, text, kONetRttMaxDatagram, 0, reinterpret_cast<sockaddr*>(&from), &from_len);
        if (n < 0) {
            if (errno == EINTR) continue;
            return (errno == EAGAIN || errno == EWOULDBLOCK) ? 0 : -1;
        }
        if (n == 0) continue;
        text[n] = '\0';
        if (text[0] == '\0') continue;
        if (reach::rtt_probe_take(h, text, from, rtt_ms_out, echoed_ms_out) == 1) return 1;
    }
}

void onet_rtt_probe_close(ONetRttProbe** handle)
{
    if (!handle || !*handle) return;
    if ((*handle)->sock >= 0) close((*handle)->sock);
    free(*handle);
    *handle = nullptr;
}
