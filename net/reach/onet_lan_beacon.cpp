// The LAN beacon: a lobby host broadcasts "ONETBC1 / ANNOUNCE / lobby id /
// private endpoint / game name" to 255.255.255.255 once per second, and a
// listener collects what it hears into a table of 32 lobbies (updated by lobby
// id, the entry heard longest ago replaced when full). Only private IPv4
// endpoints are announced or accepted. Sockets are non-blocking; nothing here
// allocates after open or prints. The listener never removes entries: the
// lobby client ignores those not heard for five seconds.
#include "net/onet/onet.h"
#include "net/reach/reach_internal.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr char kMagic[] = "ONETBC1";
constexpr char kAnnounce[] = "ANNOUNCE";
// Magic, verb, lobby id, endpoint and game name, in that order. Only the game name may be missing
// from a received announcement.
constexpr int kLines = 5;

struct PrivateRange {
    unsigned first;
    unsigned second_lo, second_hi;
};
constexpr PrivateRange kPrivateRanges[] = {{10, 0, 255}, {172, 16, 31}, {192, 168, 168}};

// Copies from text that need not be terminated and cuts what does not fit: a 50-character id in a
// 40-byte buffer keeps 39. The capacity must be at least 1.
void copy_text(char* out, size_t capacity, const char* text, size_t length)
{
    if (length >= capacity) length = capacity - 1;
    memcpy(out, text, length);
    out[length] = '\0';
}

// Shared by both roles. On success the caller owns the handle and gives it back through
// onet_lan_beacon_close; on failure *out stays null and the socket and memory are already
// released.
int32_t open_beacon(ONetLanBeacon** out, uint16_t port, bool publisher)
{
    if (!out) return -1;
    *out = nullptr;
    auto* h = static_cast<ONetLanBeacon*>(calloc(1, sizeof(ONetLanBeacon)));
    if (!h) return -1;
    // calloc left 0 here, which is a valid descriptor.
    h->sock = -1;
    h->port = port ? port : uint16_t(kONetLanBeaconPort);
    h->publisher = publisher ? 1 : 0;
    const int fd = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    const int one = 1;
    sockaddr_in local{};
    local.sin_family = AF_INET;
    // A publisher takes whatever port the system picks; its h->port is only the destination. A
    // listener has to sit on the beacon port itself.
    local.sin_port = publisher ? 0 : htons(h->port);
    bool ok = fd >= 0 && setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &one, sizeof one) == 0;
    // Must precede bind, so that a second listener on the same machine can bind the port too.
    if (ok && !publisher) ok = setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) == 0;
    // Non-blocking mode is what ends the loop in the listen pump once the queue is empty.
    ok = ok && onet_os_set_nonblocking(fd) == 0 && bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) == 0;
    if (!ok) {
        if (fd >= 0) close(fd);
        free(h);
        return -1;
    }
    h->sock = fd;
    *out = h;
    return 0;
}

} // namespace

namespace reach {

uint64_t clock_now(uint64_t (*clock_fn)(void*), void* clock_user)
{
    return clock_fn ? clock_fn(clock_user) : onet_os_monotonic_ms();
}

// Returns 1 when the text added or refreshed an entry, 0 when it was ignored.
int32_t lan_beacon_take(ONetLanBeacon* h, const char* text)
{
    // Up to five lines; the fifth ends at its own line feed.
    const char* line[kLines] = {};
    size_t length[kLines] = {};
    int count = 0;
    const char* p = text;
    while (count < kLines && *p) {
        const char* end = strchr(p, '\n');
        const size_t n = end ? size_t(end - p) : strlen(p);
        line[count] = p;
        length[count] = n;
        while (length[count] > 0 && (p[length[count] - 1] == '\r' || p[length[count] - 1] == '\n'))
            --length[count];
        ++count;
        if (!end) break;
        p = end + 1;
    }
    // The length is compared first, so a longer word that merely begins with the expected one does
    // not match.
    auto is = [&](int i, const char* word) {
        return i < count && length[i] == strlen(word) && memcmp(line[i], word, length[i]) == 0;
    };
    // An empty id is refused because an empty lobby_id marks a free table entry.
    if (!is(0, kMagic) || !is(1, kAnnounce) || count < 4 || length[2] == 0) return 0;
    char id[40], endpoint[64], game[64] = "";
    copy_text(id, sizeof id, line[2], length[2]);
    // Large enough for a whole datagram, so the check sees the full line and not a cut one that
    // happens to look valid.
    char endpoint_line[kONetLanBeaconMaxDatagram + 1];
    copy_text(endpoint_line, sizeof endpoint_line, line[3], length[3]);
    if (!endpoint_looks_ok(endpoint_line)) return 0;
    copy_text(endpoint, sizeof endpoint, endpoint_line, length[3]);
    if (count == kLines) copy_text(game, sizeof game, line[4], length[4]);
    const uint64_t now = clock_now(h->clock_fn, h->clock_user);

    // The search goes on past a free entry, since the same id may sit further along and would
    // otherwise be stored twice. The oldest entry matters only when none is free.
    int free_entry = -1, oldest = -1;
    for (int i = 0; i < int(kONetLanBeaconEntries); ++i) {
        ONetLanBeaconEntry& e = h->entries[i];
        if (e.lobby_id[0] == '\0') {
            if (free_entry < 0) free_entry = i;
            continue;
        }
        if (strcmp(e.lobby_id, id) == 0) {
            snprintf(e.endpoint, sizeof e.endpoint, "%s", endpoint);
            snprintf(e.game_name, sizeof e.game_name, "%s", game);
            e.last_seen_ms = now;
            return 1;
        }
        if (free_entry < 0 && (oldest < 0 || e.last_seen_ms < h->entries[oldest].last_seen_ms)) oldest = i;
    }
    ONetLanBeaconEntry& e = h->entries[free_entry >= 0 ? free_entry : oldest];
    snprintf(e.lobby_id, sizeof e.lobby_id, "%s", id);
    snprintf(e.endpoint, sizeof e.endpoint, "%s", endpoint);
    snprintf(e.game_name, sizeof e.game_name, "%s", game);
    e.last_seen_ms = now;
    // Replacing an entry in a full table leaves the count at its limit.
    if (h->entry_count < int32_t(kONetLanBeaconEntries)) ++h->entry_count;
    return 1;
}

} // namespace reach

int endpoint_looks_ok(const char* text)
{
    if (!text || !text[0]) return 0;
    const char* colon = strrchr(text, ':');
    if (!colon || colon == text || colon[1] == '\0') return 0;
    unsigned a = 0, b = 0, c = 0, d = 0;
    int port = 0;
    char after = 0;
    if (sscanf(text, "%u.%u.%u.%u:%d%c", &a, &b, &c, &d, &port, &after) != 5) return 0;
    if (a > 255 || b > 255 || c > 255 || d > 255 || port < 1 || port > 65535) return 0;
    for (const PrivateRange& r : kPrivateRanges)
        if (a == r.first && b >= r.second_lo && b <= r.second_hi) return 1;
    return 0;
}

int32_t onet_lan_beacon_publish_open(ONetLanBeacon** out, uint16_t port)
{
    return open_beacon(out, port, true);
}

int32_t onet_lan_beacon_listen_open(ONetLanBeacon** out, uint16_t port)
{
    return open_beacon(out, port, false);
}

// An empty id or unacceptable endpoint also clears the previous announcement, so later ticks send
// nothing until a valid call.
int32_t onet_lan_beacon_publish_set(ONetLanBeacon* h, const char* lobby_id, const char* endpoint,
                                    const char* game_name)
{
    if (!h || !h->publisher) return -1;
    if (!lobby_id || !lobby_id[0] || !endpoint_looks_ok(endpoint)) {
        h->lobby_id[0] = '\0';
        h->endpoint[0] = '\0';
        return -1;
    }
    snprintf(h->lobby_id, sizeof h->lobby_id, "%s", lobby_id);
    snprintf(h->endpoint, sizeof h->endpoint, "%s", endpoint);
    snprintf(h->game_name, sizeof h->game_name, "%s", game_name ? game_name : "");
    // Zero makes the next tick send at once, without waiting out the old period.
    h->next_send_ms = 0;
    return 0;
}

// Returns 0 when sent, and also when nothing is set or the period has not passed.
int32_t onet_lan_beacon_publish_tick(ONetLanBeacon* h)
{
    if (!h || !h->publisher || h->sock < 0) return -1;
    if (h->lobby_id[0] == '\0' || h->endpoint[0] == '\0') return 0;
    const uint64_t now = reach::clock_now(h->clock_fn, h->clock_user);
    if (h->next_send_ms != 0 && now < h->next_send_ms) return 0;
    // The fields are bounded by their own sizes even if a caller wrote them unterminated.
    char text[kONetLanBeaconMaxDatagram + 64];
    const int n = snprintf(text, sizeof text, "%s\n%s\n%.*s\n%.*s\n%.*s\n", kMagic, kAnnounce,
                           int(sizeof h->lobby_id - 1), h->lobby_id, int(sizeof h->endpoint - 1), h->endpoint,
                           int(sizeof h->game_name - 1), h->game_name);
    // snprintf reports the length the full text needed, so this also catches text cut by the
    // buffer.
    if (n < 0 || n > int(kONetLanBeaconMaxDatagram)) return -1;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(h->port);
    to.sin_addr.s_addr = htonl(INADDR_BROADCAST);
    if (sendto(h->sock, text, size_t(n), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) < 0) return -1;
    // Set only after a successful send, so a failed one is tried again on the next tick.
    h->next_send_ms = now + kONetLanBeaconPeriodMs;
    return 0;
}

// Drains the socket and returns how many announcements were accepted, repeats from known lobbies
// included.
int32_t onet_lan_beacon_listen_pump(ONetLanBeacon* h)
{
    if (!h || h->publisher || h->sock < 0) return 0;
    int32_t accepted = 0;
    for (;;) {
        char text[kONetLanBeaconMaxDatagram + 1];
        // Reads one byte less than the buffer holds, leaving room for the terminator.
        const ssize_t n = recv(h->sock, text, kONetLanBeaconMaxDatagram, 0);
        if (n < 0) break;
        text[n] = '\0'; // an empty datagram is passed over like any other that is no announcement
        if (text[0] == '\0') continue;
        accepted += reach::lan_beacon_take(h, text);
    }
    return accepted;
}

// Clears the caller's pointer, so a second close through it does nothing.
void onet_lan_beacon_close(ONetLanBeacon** handle)
{
    if (!handle || !*handle) return;
    if ((*handle)->sock >= 0) close((*handle)->sock);
    free(*handle);
    *handle = nullptr;
}
