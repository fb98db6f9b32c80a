// STUN binding discovery: one Binding request (20 bytes, no attributes, a
// fresh random transaction id) sent over UDP from the local port the game will
// use, resent at 250 ms and then at doubling intervals, and the check of the
// server's success response (XOR-MAPPED-ADDRESS preferred over MAPPED-ADDRESS;
// one bad address attribute refuses the whole response). No integrity or
// fingerprint attribute is verified; IPv4 only.
//
// A datagram that is ignored (from another source, malformed, or of another
// transaction) never lengthens a wait: each wait ends when the next resend is
// due or the budget runs out, whichever comes first, so steady foreign traffic
// can neither hold the caller (the UI thread) past its budget nor hold back
// the resend.
#include "net/onet/onet.h"
#include "net/reach/reach.h"
#include "runtime/core/env_switch.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#ifndef CORVALITH_STUN_DEFAULT_HOST
#define CORVALITH_STUN_DEFAULT_HOST "stun.l.google.com"
#endif

namespace {

// Message and attribute types as they stand on the wire; be16 turns the received fields into host
// order before they are compared with these.
constexpr uint16_t kBindingRequest = 0x0001;
constexpr uint16_t kBindingSuccess = 0x0101;
constexpr uint32_t kMagicCookie = 0x2112A442u;
constexpr uint16_t kAttrMappedAddress = 0x0001;
constexpr uint16_t kAttrXorMappedAddress = 0x0020;
// Two bytes of type, two of body length, four of cookie and twelve of transaction id, so the id
// starts at byte 8.
constexpr size_t kHeaderBytes = 20;
constexpr size_t kReceiveBytes = 2048;
// With the default 750 ms budget the request goes out at 0 and 250 ms; with the full 1,000 ms it
// goes out at 0, 250 and 750 ms.
constexpr uint64_t kFirstIntervalMs = 250;

uint16_t be16(const uint8_t* p)
{
    return uint16_t(p[0] << 8 | p[1]);
}
uint32_t be32(const uint8_t* p)
{
    // Each byte is widened before its shift: a plain uint8_t promotes to int, where a top byte of
    // 0x80 or more would not fit after moving 24 bits.
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

// Mapped addresses that cannot be a host's public endpoint.
bool usable_mapping(uint32_t address, uint16_t port)
{
    return (address >> 24) != 0 && address < 0xE0000000u && port != 0;
}

int32_t read_random(uint8_t* out, size_t length)
{
    const int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    size_t got = 0;
    // A read may return fewer bytes than asked, so the loop continues from what it has; an error
    // or end of file leaves `got` short and the result becomes -1.
    while (got < length) {
        const ssize_t n = read(fd, out + got, length - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += size_t(n);
    }
    close(fd);
    return got == length ? 0 : -1;
}

int32_t resolve_server(const char* host, uint16_t port, sockaddr_in* out)
{
    char port_text[8];
    snprintf(port_text, sizeof port_text, "%u", unsigned(port));
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    hints.ai_protocol = IPPROTO_UDP;
    addrinfo* list = nullptr;
    if (getaddrinfo(host, port_text, &hints, &list) != 0 || !list) return -1;
    int32_t rc = -1;
    for (const addrinfo* a = list; a; a = a->ai_next) {
        if (a->ai_family == AF_INET && a->ai_addr && a->ai_addrlen >= sizeof(sockaddr_in)) {
            // The first IPv4 result wins. Port and address stay in network byte order, as sendto
            // and from_server need them.
            memcpy(out, a->ai_addr, sizeof *out);
            rc = 0;
            break;
        }
    }
    freeaddrinfo(list);
    return rc;
}

// The socket is never connected, so the kernel delivers datagrams from any sender; this comparison
// of address and port does the filtering.
bool from_server(const sockaddr_in& from, const sockaddr_in& server)
{
    return from.sin_family == server.sin_family && from.sin_port == server.sin_port &&
           from.sin_addr.s_addr == server.sin_addr.s_addr;
}

// `ended` lets exchange send again; the other three finish it.
enum class Wait { answered, ended, failed, budget_spent };

// Waits until `wait_end` for the server's answer, ignoring everything else.
Wait wait_for_answer(int fd, const sockaddr_in& server, const uint8_t* transaction, uint64_t wait_end,
                     uint64_t budget_end, bool* malformed, uint32_t* address, uint16_t* port)
{
    for (;;) {
        const uint64_t now = onet_os_monotonic_ms();
        if (now >= wait_end) return Wait::ended;
        pollfd p{fd, POLLIN, 0};
        // Neither the cast nor the subtraction can go wrong: `now` is below wait_end, and the
        // difference is at most the budget, which the caller caps at 1,000 ms.
        const int ready = poll(&p, 1, int(wait_end - now));
        if (ready < 0) {
            if (errno == EINTR) continue;
            return Wait::failed;
        }
        if (ready == 0) return Wait::ended;
        uint8_t buf[kReceiveBytes];
        sockaddr_in from{};
        socklen_t from_len = sizeof from;
        const ssize_t n = recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &from_len);
        if (n < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK) return Wait::ended;
            if (errno == EINTR) continue;
            return Wait::failed;
        }
        if (from_len < sizeof from || !from_server(from, server)) continue;
        // A datagram longer than the buffer arrives cut to 2,048 bytes, and the parser refuses it
        // because its length field no longer matches.
        const int32_t rc = onet_stun_parse_binding_response_ex(buf, size_t(n), transaction, address, port);
        if (rc == 0) return Wait::answered;
        // Only a refusal (-1) counts; an answer to another transaction (1) does not. The flag
        // belongs to the caller and survives resends, so it can later turn -4 into -5.
        if (rc < 0) *malformed = true;
        if (onet_os_monotonic_ms() >= budget_end) return Wait::budget_spent;
    }
}

// The exchange on an open, bound socket: 0, -3 or -4.
int32_t exchange(int fd, const sockaddr_in& server, const uint8_t* request, uint64_t budget, bool* malformed,
                 uint32_t* address, uint16_t* port)
{
    const uint64_t start = onet_os_monotonic_ms();
    const uint64_t budget_end = start + budget;
    uint64_t interval = kFirstIntervalMs;
    for (;;) {
        const uint64_t sent_at = onet_os_monotonic_ms();
        if (sent_at - start >= budget) return -4;
        // A full send buffer is treated like a lost datagram: the wait runs as usual and the next
        // resend tries again.
        if (sendto(fd, request, kHeaderBytes, 0, reinterpret_cast<const sockaddr*>(&server), sizeof server) < 0 &&
            errno != EAGAIN && errno != EWOULDBLOCK)
            return -3;
        // The last wait is clipped to the budget. After it, the check at the top of the loop
        // returns -4 without another send.
        const uint64_t wait_end = sent_at + interval < budget_end ? sent_at + interval : budget_end;
        switch (wait_for_answer(fd, server, request + 8, wait_end, budget_end, malformed, address, port)) {
        case Wait::answered: return 0;
        case Wait::failed: return -3;
        case Wait::budget_spent: return -4;
        case Wait::ended: break;
        }
        interval = 2 * interval < budget ? 2 * interval : budget;
    }
}

} // namespace

const char* onet_stun_default_host(void)
{
    const char* override_host = psx_env_text("ONET_STUN_HOST");
    return override_host ? override_host : CORVALITH_STUN_DEFAULT_HOST;
}

// The outputs are written only after every attribute has passed, so a nonzero result leaves them
// untouched. Attributes of other types are skipped, and a repeated address attribute replaces the
// earlier one of its kind.
int32_t onet_stun_parse_binding_response_ex(const uint8_t* message, size_t length, const uint8_t* transaction_id,
                                            uint32_t* address_out, uint16_t* port_out)
{
    if (!message || !transaction_id || !address_out || length < kHeaderBytes) return -1;
    if (be16(message) != kBindingSuccess || be32(message + 4) != kMagicCookie) return -1;
    // Tested before the body, so a foreign response yields 1 even if its attributes are broken.
    if (memcmp(message + 8, transaction_id, kONetStunTransactionBytes) != 0) return 1;
    const size_t body = be16(message + 2);
    // The length field excludes the header and must match exactly: a lone IPv4 address attribute
    // has a body of 4 + 8 = 12 in a 32-byte datagram.
    if (length < kHeaderBytes + 1 || body % 4 != 0 || body != length - kHeaderBytes) return -1;

    bool have_xor = false, have_plain = false;
    uint32_t xor_address = 0, plain_address = 0;
    uint16_t xor_port = 0, plain_port = 0;
    size_t offset = kHeaderBytes;
    while (offset < length) {
        if (length - offset < 4) return -1;
        const uint16_t type = be16(message + offset);
        const size_t value_length = be16(message + offset + 2);
        // Values are padded to four bytes: a length of 5 occupies 8, a length of 8 stays 8.
        const size_t padded = (value_length + 3) & ~size_t(3);
        // Subtracting cannot wrap, since at least four bytes remain here. This bound also keeps
        // `offset` from passing `length`.
        if (padded > length - offset - 4) return -1;
        const uint8_t* value = message + offset + 4;
        if (type == kAttrXorMappedAddress || type == kAttrMappedAddress) {
            // An IPv4 value is a zero byte, family 1, two bytes of port and four of address.
            if (value_length != 8 || value[0] != 0 || value[1] != 1) return -1;
            uint16_t port = be16(value + 2);
            uint32_t address = be32(value + 4);
            if (type == kAttrXorMappedAddress) {
                // The port is masked with the cookie's upper half: 0x3F73 on the wire becomes
                // 0x1E61, port 7777. The address uses the whole cookie: 0xEA12D547 becomes
                // 0xCB007105, 203.0.113.5.
                port ^= uint16_t(kMagicCookie >> 16);
                address ^= kMagicCookie;
            }
            if (!usable_mapping(address, port)) return -1;
            if (type == kAttrXorMappedAddress) {
                have_xor = true;
                xor_address = address;
                xor_port = port;
            } else {
                have_plain = true;
                plain_address = address;
                plain_port = port;
            }
        }
        offset += 4 + padded;
    }
    if (!have_xor && !have_plain) return -1;
    *address_out = have_xor ? xor_address : plain_address;
    if (port_out) *port_out = have_xor ? xor_port : plain_port;
    return 0;
}

int32_t stun_binding_discover(const ONetStunConfig* config, const char* local_bind, uint32_t* address_out,
                              uint16_t* port_out)
{
    // Both outputs are cleared before anything can fail, so a caller never reads a stale endpoint.
    if (address_out) *address_out = 0;
    if (port_out) *port_out = 0;
    if (!address_out || !port_out) return -1;

    const char* host = config && config->host && config->host[0] ? config->host : onet_stun_default_host();
    const uint16_t server_port = config && config->port ? config->port : uint16_t(kONetStunDefaultPort);
    int32_t budget = config && config->timeout_ms > 0 ? config->timeout_ms : int32_t(kONetStunDefaultTimeoutMs);
    if (budget > int32_t(kONetStunMaxTimeoutMs)) budget = int32_t(kONetStunMaxTimeoutMs);

    sockaddr_in server{};
    if (resolve_server(host, server_port, &server) != 0) return -2;

    // The body length is zero and the last four initialisers are the cookie in network order; the
    // random id fills the rest. Resends reuse this buffer, so a late answer to an earlier send
    // still matches.
    uint8_t request[kHeaderBytes] = {uint8_t(kBindingRequest >> 8), uint8_t(kBindingRequest & 0xFF), 0, 0,
                                     0x21, 0x12, 0xA4, 0x42};
    if (read_random(request + 8, kONetStunTransactionBytes) != 0) return -6;

    const int fd = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    if (fd < 0) return -3;
    const int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    int32_t rc = 0;
    sockaddr_in local{};
    local.sin_family = AF_INET;
    // Without this, recvfrom could block past the wait when poll reports a datagram that is then
    // gone.
    if (onet_os_set_nonblocking(fd) != 0) {
        rc = -3;
    } else if (local_bind && local_bind[0]) {
        char local_host[128];
        uint16_t local_port = 0;
        // Port 0 would let the system pick a port, and the mapping found would not be the game's.
        if (onet_os_parse_hostport(local_bind, local_host, sizeof local_host, &local_port) != 0 || local_port == 0)
            rc = -1;
        else if (onet_os_resolve_sockaddr(local_host, local_port, &local) != 0)
            rc = -2;
    }
    if (rc == 0 && bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) rc = -7;

    bool malformed = false;
    uint32_t address = 0;
    uint16_t port = 0;
    // Failures since the socket was opened are carried in rc, so one close serves every path.
    if (rc == 0) rc = exchange(fd, server, request, uint64_t(budget), &malformed, &address, &port);
    close(fd);
    // Only a timeout is refined; a good answer after a malformed one still succeeds.
    if (rc == -4 && malformed) return -5;
    if (rc != 0) return rc;
    *address_out = address;
    *port_out = port;
    return 0;
}

int32_t onet_external_udp_endpoint_discover(const ONetStunConfig* config, const char* local_bind, char* text,
                                            size_t capacity)
{
    if (text && capacity) text[0] = '\0';
    if (!local_bind || !local_bind[0] || !text || capacity == 0) return -1;
    uint32_t address = 0;
    uint16_t port = 0;
    const int32_t rc = stun_binding_discover(config, local_bind, &address, &port);
    if (rc != 0) return rc;
    char dotted[16];
    snprintf(dotted, sizeof dotted, "%u.%u.%u.%u", address >> 24, (address >> 16) & 0xFF, (address >> 8) & 0xFF,
             address & 0xFF);
    const int n = snprintf(text, capacity, "%s:%u", dotted, unsigned(port));
    // snprintf returns the untruncated length, so equality also means a lost character. The
    // longest endpoint has 21 characters and needs a capacity of 22.
    if (n < 0 || size_t(n) >= capacity) {
        text[0] = '\0';
        return -1;
    }
    return 0;
}
