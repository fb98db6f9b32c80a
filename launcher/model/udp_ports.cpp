// UDP port utilities for the netplay dialogs: whether a local port can be
// bound (IPv4 wildcard address), the first free port of a range, the guest's
// bind endpoint, and rewriting the port of an endpoint text. Every probe
// binds a socket and closes it at once, so nothing stays bound; the answer
// can of course be stale by the time the netplay layer binds for real.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "launcher/model/launcher_tools.h"

namespace {

constexpr int kDefaultFirstPort = 7777;
constexpr int kDefaultTries = 32;
constexpr int kGuestFirstPort = 7778;
constexpr int kGuestLastPort = 7809;
constexpr size_t kHostKeep = 63; // characters of the host part kept by launcher_endpoint_set_port

bool port_in_range(int port) { return port >= 1 && port <= 65535; }

bool bind_probe(int port)
{
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0) return false;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    address.sin_port = htons(static_cast<uint16_t>(port));
    const bool bound = bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    close(fd);
    return bound;
}

} // namespace

int launcher_udp_port_available(int port) { return port_in_range(port) && bind_probe(port) ? 1 : 0; }

int launcher_udp_find_free_port(int first, int tries)
{
    if (!port_in_range(first)) first = kDefaultFirstPort;
    if (tries < 1) tries = kDefaultTries;
    for (int port = first; port < first + tries && port <= 65535; ++port)
        if (bind_probe(port)) return port;
    return -1;
}

int launcher_udp_prepare_guest_bind(char* out, size_t out_size)
{
    for (int port = kGuestFirstPort; port <= kGuestLastPort; ++port) {
        if (!bind_probe(port)) continue;
        if (!out || out_size < 16) return -1;
        const int length = std::snprintf(out, out_size, "0.0.0.0:%d", port);
        return length >= 1 && static_cast<size_t>(length) < out_size ? 0 : -1;
    }
    return -1;
}

int launcher_endpoint_set_port(char* endpoint, size_t size, int port)
{
    if (size < 4 || !endpoint || !port_in_range(port)) return -1;
    const char* colon = std::strrchr(endpoint, ':');
    size_t host_length = colon ? static_cast<size_t>(colon - endpoint) : std::strlen(endpoint);
    if (host_length > kHostKeep) host_length = kHostKeep;
    char host[kHostKeep + 1];
    std::memcpy(host, endpoint, host_length);
    host[host_length] = '\0';
    const int length = std::snprintf(endpoint, size, "%s:%d", host[0] ? host : "0.0.0.0", port);
    return length >= 0 && static_cast<size_t>(length) < size ? 0 : -1;
}
