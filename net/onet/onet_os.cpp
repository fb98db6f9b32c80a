// Small OS utilities of the onet library: the millisecond monotonic clock,
// non-blocking sockets, "host:port" endpoint texts, IPv4 resolution, and the
// machine's IPv4 addresses ranked in the order a peer should try them
// (default-route address first, then private, carrier-grade NAT, public,
// link-local and loopback). IPv4 only; nothing here keeps state.
#include "net/onet/onet.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>
#include <vector>

namespace {

// Any public unicast address serves: connecting a UDP socket to it sends
// nothing, it only asks the routing table which local address would be used.
constexpr uint32_t kPublicProbeIp = 0x08080808u;
constexpr uint16_t kPublicProbePort = 53;

// Base and mask are in host byte order. An address belongs to the range when (ip & mask) == base,
// so base must have no bit set outside mask. Class -1 drops the address; otherwise a lower class
// ranks earlier.
struct ClassRange {
    uint32_t base;
    uint32_t mask;
    int32_t address_class;
};

// First match wins; the excluded ranges come first.
constexpr ClassRange kClassRanges[] = {
    {0x00000000u, 0xFF000000u, -1}, // 0.0.0.0/8
    {0xE0000000u, 0xE0000000u, -1}, // 224.0.0.0 and up
    {0x0A000000u, 0xFF000000u, 0},  // 10/8
    {0xAC100000u, 0xFFF00000u, 0},  // 172.16/12
    {0xC0A80000u, 0xFFFF0000u, 0},  // 192.168/16
    {0x64400000u, 0xFFC00000u, 1},  // 100.64/10
    {0xA9FE0000u, 0xFFFF0000u, 3},  // 169.254/16
    {0x7F000000u, 0xFF000000u, 4},  // 127/8
};

// Null and empty names become a placeholder. A name that is too long is cut, and still terminated
// as long as capacity is not zero.
void copy_name(char* out, size_t capacity, const char* name)
{
    if (!name || !*name) name = "Unnamed interface";
    snprintf(out, capacity, "%s", name);
}

// The local address the system would use towards the public internet; 0 when
// it cannot be learned (no route, no socket).
uint32_t default_route_address()
{
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0) return 0;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(kPublicProbePort);
    to.sin_addr.s_addr = htonl(kPublicProbeIp);
    uint32_t ip = 0;
    // A failure here or in getsockname leaves ip at 0 and still reaches the close, so the
    // descriptor is released on each path.
    if (connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0) {
        sockaddr_in local{};
        // getsockname reads len as the size of the buffer before it writes the real size back, so
        // it must be set first.
        socklen_t len = sizeof local;
        if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) == 0 && local.sin_family == AF_INET)
            ip = ntohl(local.sin_addr.s_addr);
    }
    close(fd);
    return ip;
}

} // namespace

// Counts from an arbitrary start and ignores wall-clock changes, so only the difference of two
// readings means anything. 0 reports a failed read. Nanoseconds are cut, not rounded: 5 s and
// 1,999,999 ns give 5001.
uint64_t onet_os_monotonic_ms(void)
{
    timespec ts{};
    if (clock_gettime(CLOCK_MONOTONIC, &ts) != 0) return 0;
    return uint64_t(ts.tv_sec) * 1000u + uint64_t(ts.tv_nsec) / 1000000u;
}

int32_t onet_os_set_nonblocking(int fd)
{
    // F_SETFL replaces the whole set of status flags, so the current ones are read first and kept.
    const int flags = fcntl(fd, F_GETFL, 0);
    if (flags < 0) return -1;
    return fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0 ? -1 : 0;
}

int32_t onet_os_parse_hostport(const char* text, char* host, size_t host_capacity, uint16_t* port)
{
    if (!text || !port) return -1;
    const char* colon = strrchr(text, ':');
    if (!colon) return -1;
    if (host && host_capacity > 0) {
        const size_t host_length = size_t(colon - text);
        // An equal length is refused as well, because the terminator needs one more byte.
        if (host_length >= host_capacity) return -1;
        if (host_length == 0) {
            snprintf(host, host_capacity, "0.0.0.0");
        } else {
            memcpy(host, text, host_length);
            host[host_length] = '\0';
        }
    }
    const char* digits = colon + 1;
    if (*digits == '\0') return -1;
    char* end = nullptr;
    // strtoul reports overflow through errno but never clears it, so a leftover ERANGE would
    // refuse a good port.
    errno = 0;
    const unsigned long value = strtoul(digits, &end, 10);
    if (end == digits || *end != '\0' || errno == ERANGE || value >= 65536ul) return -1;
    *port = uint16_t(value);
    return 0;
}

// Takes the cheap answers first: wildcard, then a dotted literal, and only then getaddrinfo, which
// can block on a name lookup. After -1 the contents of *out are not a usable address.
int32_t onet_os_resolve_sockaddr(const char* host, uint16_t port, struct sockaddr_in* out)
{
    if (!out) return -1;
    memset(out, 0, sizeof *out);
    out->sin_family = AF_INET;
    out->sin_port = htons(port);
    if (!host || !*host || strcmp(host, "0.0.0.0") == 0) {
        out->sin_addr.s_addr = htonl(INADDR_ANY);
        return 0;
    }
    if (inet_pton(AF_INET, host, &out->sin_addr) == 1) return 0;

    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    hints.ai_protocol = IPPROTO_UDP;
    char service[8];
    // With the port given as the service, the answers carry it in sin_port. That matters because
    // the copy below replaces the whole of *out, port included.
    snprintf(service, sizeof service, "%u", unsigned(port));
    addrinfo* answers = nullptr;
    if (getaddrinfo(host, service, &hints, &answers) != 0 || !answers) {
        if (answers) freeaddrinfo(answers);
        return -1;
    }
    int32_t result = -1;
    for (addrinfo* a = answers; a; a = a->ai_next) {
        if (a->ai_family == AF_INET && a->ai_addr && a->ai_addrlen >= sizeof(sockaddr_in)) {
            memcpy(out, a->ai_addr, sizeof *out);
            result = 0;
            break;
        }
    }
    freeaddrinfo(answers);
    return result;
}

// ip is in host byte order. 0xAC1F0001 & 0xFFF00000 is 0xAC100000, so it is private; 0xAC200001
// matches no range and falls through to 2, public.
int32_t onet_ipv4_address_class(uint32_t ip)
{
    for (const ClassRange& r : kClassRanges)
        if ((ip & r.mask) == r.base) return r.address_class;
    return 2;
}

// The same ip always gets the same flag and class, so equal addresses end up adjacent, which the
// duplicate check in onet_ipv4_rank relies on. The name breaks the last tie, as qsort is not
// stable.
int ranked_candidate_compare(const void* a, const void* b)
{
    const auto* x = static_cast<const ONetIpv4Candidate*>(a);
    const auto* y = static_cast<const ONetIpv4Candidate*>(b);
    if (x->default_route != y->default_route) return x->default_route > y->default_route ? -1 : 1;
    if (x->address_class != y->address_class) return x->address_class < y->address_class ? -1 : 1;
    if (x->ip != y->ip) return x->ip < y->ip ? -1 : 1;
    return strcmp(x->interface_name, y->interface_name);
}

// Filters and sorts candidates in place, so the caller's array is changed. The result counts all
// distinct addresses, even those beyond max: three addresses with max 2 write two entries and
// return 3. With max 0, out may be null and the call only counts.
int32_t onet_ipv4_rank(ONetIpv4Candidate* candidates, size_t count, uint32_t default_route_ip,
                       ONetIpv4Addr* out, int32_t max)
{
    if (max < 0 || (max > 0 && !out) || (count > 0 && !candidates)) return -1;
    size_t kept = 0;
    for (size_t i = 0; i < count; ++i) {
        ONetIpv4Candidate c = candidates[i];
        c.address_class = onet_ipv4_address_class(c.ip);
        if (c.address_class < 0) continue;
        c.default_route = (default_route_ip != 0 && c.ip == default_route_ip) ? 1 : 0;
        // kept never passes i, so compacting overwrites no candidate that is still to be read.
        candidates[kept++] = c;
    }
    if (kept >= 2) qsort(candidates, kept, sizeof *candidates, ranked_candidate_compare);
    int32_t positions = 0;
    for (size_t i = 0; i < kept; ++i) {
        if (i > 0 && candidates[i].ip == candidates[i - 1].ip) continue;
        if (positions < max) {
            const uint32_t ip = candidates[i].ip;
            snprintf(out[positions].address, sizeof out[positions].address, "%u.%u.%u.%u", ip >> 24,
                     (ip >> 16) & 0xFFu, (ip >> 8) & 0xFFu, ip & 0xFFu);
            copy_name(out[positions].interface_name, sizeof out[positions].interface_name,
                      candidates[i].interface_name);
        }
        ++positions;
    }
    return positions;
}

int32_t onet_ipv4_enumerate(ONetIpv4Addr* out, int32_t max)
{
    if (max < 0 || (max > 0 && !out)) return -1;
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return -1;
    std::vector<ONetIpv4Candidate> found;
    try {
        found.reserve(16);
        for (ifaddrs* a = list; a; a = a->ifa_next) {
            // An interface can be listed without an address, so the pointer is tested before its
            // family is read.
            if (!a->ifa_addr || a->ifa_addr->sa_family != AF_INET || !(a->ifa_flags & IFF_UP)) continue;
            ONetIpv4Candidate c{};
            c.ip = ntohl(reinterpret_cast<const sockaddr_in*>(a->ifa_addr)->sin_addr.s_addr);
            copy_name(c.interface_name, sizeof c.interface_name, a->ifa_name);
            found.push_back(c);
        }
    } catch (const std::bad_alloc&) {
        freeifaddrs(list);
        return -1;
    }
    // The names were copied into found, so the list can go before ranking. With nothing found the
    // result is 0.
    freeifaddrs(list);
    return onet_ipv4_rank(found.data(), found.size(), default_route_address(), out, max);
}
