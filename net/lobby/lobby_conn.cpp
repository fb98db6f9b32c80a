// The lobby client's connection: the URL rules, the connect worker thread that
// resolves, connects (over TLS for "wss://", lobby_tls.cpp) and sends the
// WebSocket upgrade request, the hand-over of its socket to the caller's
// thread, the server's upgrade answer, the frame reader and writer with the
// bytes a full socket has not taken yet, the outbound queue of eight texts,
// disconnect and reset.
// The worker only ever touches its own copy of the URL and the published
// results; a generation number makes the late result of an abandoned attempt
// harmless. A message the server sends in fragments is put together (up to
// the largest 16-bit frame's length; of a longer lobby list its first rows)
// before it is read; pings get no answer.
#include "net/lobby/lobby_internal.h"
#include "net/onet/onet.h"
#include "runtime/core/env_switch.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#ifndef CORVALITH_LOBBY_DEFAULT_HOST
#define CORVALITH_LOBBY_DEFAULT_HOST "localhost"
#endif

extern "C" {

// Every field left out is zero.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
LobbyClient g_lc = {.sock = -1, .game_version = "0.3.16"};
#pragma GCC diagnostic pop

pthread_t g_connect_thread;
bool g_connect_thread_valid = false;
std::atomic<uint32_t> g_connect_gen{0};
std::atomic<int> g_connect_cancel{0};
std::atomic<int> g_connect_worker_done{0};
int g_connect_worker_fd = -1;
int g_connect_worker_rc = -1;
uint32_t g_connect_worker_gen = 0;
bool g_lc_tcp_connecting = false;
ssl_st* g_lobby_tls = nullptr;
ssl_st* g_connect_worker_tls = nullptr;

} // extern "C"

namespace {

constexpr char kDefaultVersion[] = "0.3.16";
constexpr int kConnectWaitSeconds = 3;
// How long a server may leave the upgrade request unanswered.
constexpr uint64_t kUpgradeWaitMs = 10000;
// When the upgrade is given up on; 0 for none.
uint64_t s_upgrade_deadline_ms = 0;

// What a worker needs, copied so that a reset of g_lc while it runs cannot
// change it under its feet.
struct WorkerJob {
    uint32_t gen;
    char host[128];
    int port;
    char path[128];
    bool secure;
};

bool stale(uint32_t gen)
{
    return gen != g_connect_gen.load() || g_connect_cancel.load() != 0;
}

bool fill_random(void* out, size_t n)
{
    auto* p = static_cast<uint8_t*>(out);
    while (n > 0) {
        const ssize_t got = getrandom(p, n, 0);
        if (got < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        p += got;
        n -= size_t(got);
    }
    return true;
}

void base64(const uint8_t* in, size_t n, char* out)
{
    static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    size_t o = 0;
    for (size_t i = 0; i < n; i += 3) {
        const uint32_t v = uint32_t(in[i]) << 16 | (i + 1 < n ? uint32_t(in[i + 1]) << 8 : 0) |
                           (i + 2 < n ? uint32_t(in[i + 2]) : 0);
        out[o++] = kAlphabet[(v >> 18) & 63];
        out[o++] = kAlphabet[(v >> 12) & 63];
        out[o++] = i + 1 < n ? kAlphabet[(v >> 6) & 63] : '=';
        out[o++] = i + 2 < n ? kAlphabet[v & 63] : '=';
    }
    out[o] = '\0';
}

bool set_blocking(int fd, bool blocking)
{
    const int flags = fcntl(fd, F_GETFL, 0);
    if (flags < 0) return false;
    return fcntl(fd, F_SETFL, blocking ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK)) == 0;
}

// A non-blocking connect that waits at most three seconds.
int connect_one(const addrinfo* a)
{
    const int fd = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) return -1;
    if (!set_blocking(fd, false)) {
        close(fd);
        return -1;
    }
    if (connect(fd, a->ai_addr, a->ai_addrlen) == 0) return fd;
    if (errno != EINPROGRESS && errno != EWOULDBLOCK) {
        close(fd);
        return -1;
    }
    // poll rather than select: a descriptor above FD_SETSIZE is fine.
    pollfd wait{fd, POLLOUT, 0};
    int error = -1;
    socklen_t length = sizeof error;
    if (poll(&wait, 1, kConnectWaitSeconds * 1000) > 0 && getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 &&
        error == 0)
        return fd;
    close(fd);
    return -1;
}

// The worker's results: 0 connected and the request sent; -1 cancelled or
// superseded; -2 the name did not resolve; -3 no address could be connected;
// -4 the request was not sent; -5 the certificate check failed; -6 the TLS
// handshake went unanswered; -7 the server closed it; -8 the server did not
// speak TLS.
void* lobby_connect_worker(void* argument)
{
    const WorkerJob* job = static_cast<const WorkerJob*>(argument);
    const uint32_t gen = job->gen;
    int fd = -1;
    int rc = 0;
    ssl_st* tls = nullptr;

    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    char service[16];
    snprintf(service, sizeof service, "%d", job->port);
    addrinfo* answers = nullptr;
    if (getaddrinfo(job->host, service, &hints, &answers) != 0 || !answers) {
        rc = -2;
    } else {
        for (const addrinfo* a = answers; a && !g_connect_cancel.load(); a = a->ai_next) {
            fd = connect_one(a);
            if (fd >= 0) break;
        }
        if (fd < 0) rc = -3;
    }
    if (answers) freeaddrinfo(answers);

    if (fd >= 0) {
        set_blocking(fd, true);
        if (stale(gen)) {
            close(fd);
            fd = -1;
            rc = -1;
        }
    }
    int tls_failure = kLobbyTlsCertificate;
    if (fd >= 0 && job->secure && !(tls = lobby_tls_open(fd, job->host, &tls_failure))) {
        close(fd);
        fd = -1;
        rc = stale(gen) ? -1 : -4 - tls_failure;
    }
    if (fd >= 0) {
        uint8_t nonce[16];
        char key[32];
        char request[512];
        int length = -1;
        if (fill_random(nonce, sizeof nonce)) {
            base64(nonce, sizeof nonce, key);
            length = snprintf(request, sizeof request,
                              "GET %s HTTP/1.1\r\nHost: %s:%d\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                              "Sec-WebSocket-Key: %s\r\nSec-WebSocket-Version: 13\r\n\r\n",
                              job->path[0] ? job->path : "/", job->host, job->port, key);
        }
        bool sent = length > 0 && length < int(sizeof request);
        if (sent) {
            const size_t n = size_t(length);
            sent = (tls ? lobby_tls_send(tls, request, n) : send(fd, request, n, MSG_NOSIGNAL)) > 0;
        }
        const bool abandoned = stale(gen);
        if (abandoned || !sent) {
            lobby_tls_close(&tls);
            close(fd);
            fd = -1;
            rc = abandoned ? -1 : -4;
        }
    }
    if ((rc == -2 || rc == -3) && stale(gen)) rc = -1;

    g_connect_worker_fd = fd;
    g_connect_worker_tls = tls;
    g_connect_worker_rc = rc;
    g_connect_worker_gen = gen;
    delete job;
    g_connect_worker_done.store(1, std::memory_order_release);
    return nullptr;
}

void close_socket()
{
    lobby_tls_close(&g_lobby_tls);
    if (g_lc.sock >= 0) close(g_lc.sock);
}

uint32_t next_gen()
{
    uint32_t gen = g_connect_gen.load() + 1;
    if (gen == 0) gen = 1;
    g_connect_gen.store(gen);
    return gen;
}

} // namespace

namespace {

// A port in digits alone, 1 to 65535, else 0: the resolver would take a
// larger number modulo 65536 and reach another port.
int port_number(const char* text)
{
    long value = 0;
    const char* p = text;
    for (; *p >= '0' && *p <= '9' && value <= 65535; ++p) value = value * 10 + (*p - '0');
    return p != text && !*p && value >= 1 && value <= 65535 ? int(value) : 0;
}

// A host the connect worker may look up: not empty, without userinfo, whose
// password the lookup would send to the name server in clear, and no IPv6
// literal, which the IPv4 lookup never resolves.
bool usable_url(void)
{
    return g_lc.url_host[0] && !strpbrk(g_lc.url_host, "@[]:") && g_lc.url_port >= 1 && g_lc.url_port <= 65535;
}

} // namespace

extern "C" {

void lobby_apply_url(const char* url)
{
    g_lc.secure = strncmp(url, "wss://", 6) == 0;
    if (g_lc.secure)
        url += 6;
    else if (strncmp(url, "ws://", 5) == 0)
        url += 5;
    const char* slash = strchr(url, '/');
    char host_part[192];
    const size_t host_length = slash ? size_t(slash - url) : strlen(url);
    snprintf(host_part, sizeof host_part, "%.*s", int(host_length), url);
    lobby_copy(g_lc.url_path, sizeof g_lc.url_path, slash ? slash : "/");
    char* colon = strrchr(host_part, ':');
    if (!colon || strchr(host_part, ']')) {
        lobby_copy(g_lc.url_host, sizeof g_lc.url_host, host_part);
        g_lc.url_port = kLobbyDefaultPort;
    } else {
        *colon = '\0';
        lobby_copy(g_lc.url_host, sizeof g_lc.url_host, host_part);
        g_lc.url_port = port_number(colon + 1);
    }
}

} // extern "C"

namespace {

// recv on the lobby socket: bytes, 0 closed by the server, -1 nothing
// waiting, -2 failed.
ssize_t lobby_recv(void* buffer, size_t capacity)
{
    if (g_lobby_tls) return lobby_tls_recv(g_lobby_tls, buffer, capacity);
    for (;;) {
        const ssize_t n = recv(g_lc.sock, buffer, capacity, 0);
        if (n >= 0) return n;
        if (errno == EINTR) continue;
        return (errno == EAGAIN || errno == EWOULDBLOCK) ? -1 : -2;
    }
}

int send_all(int sock, const uint8_t* data, size_t length)
{
    while (length > 0) {
        const ssize_t n = send(sock, data, length, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return -1;
        data += n;
        length -= size_t(n);
    }
    return 0;
}

// send on the lobby socket: bytes taken (0 when the socket is full), -1 failed.
ssize_t lobby_send(const void* data, size_t length)
{
    if (g_lobby_tls) return lobby_tls_send(g_lobby_tls, data, length);
    for (;;) {
        const ssize_t n = send(g_lc.sock, data, length, MSG_NOSIGNAL);
        if (n >= 0) return n;
        if (errno == EINTR) continue;
        return (errno == EAGAIN || errno == EWOULDBLOCK) ? 0 : -1;
    }
}

// One text frame (header, masking key, payload) of the n bytes of text into
// out, which holds n + 8 bytes; its length, or 0 when no key could be had.
size_t ws_frame(const char* text, size_t n, int mask, uint8_t* out)
{
    size_t at = 2;
    out[0] = 0x81;
    if (n <= 125) {
        out[1] = uint8_t(n);
    } else {
        out[1] = 126;
        out[2] = uint8_t(n >> 8);
        out[3] = uint8_t(n);
        at = 4;
    }
    if (!mask) {
        memcpy(out + at, text, n);
        return at + n;
    }
    uint32_t key = 0;
    if (!fill_random(&key, sizeof key)) return 0;
    out[1] |= 0x80;
    const uint8_t key_bytes[4] = {uint8_t(key), uint8_t(key >> 8), uint8_t(key >> 16), uint8_t(key >> 24)};
    memcpy(out + at, key_bytes, 4);
    at += 4;
    for (size_t i = 0; i < n; ++i) out[at + i] = uint8_t(text[i]) ^ key_bytes[i % 4];
    return at + n;
}

// Appends one masked frame to the unsent bytes: 1 appended, 0 no room yet,
// -1 never (too long, or no masking key).
int tx_append(const char* text)
{
    const size_t n = strlen(text);
    if (n > kLobbyMaxTextFrame) return -1;
    if (g_lc.tx_len + n + 8 > sizeof g_lc.tx_buf) return 0;
    const size_t length = ws_frame(text, n, 1, g_lc.tx_buf + g_lc.tx_len);
    if (!length) return -1;
    g_lc.tx_len += length;
    return 1;
}

// Sends the unsent bytes as far as the socket takes them; -1 when the link
// failed (the bytes are dropped: nothing can follow them).
int tx_flush()
{
    while (g_lc.tx_len > 0) {
        const ssize_t n = lobby_send(g_lc.tx_buf, g_lc.tx_len);
        if (n == 0) return 0;
        if (n < 0) {
            g_lc.tx_len = 0;
            return -1;
        }
        memmove(g_lc.tx_buf, g_lc.tx_buf + n, g_lc.tx_len - size_t(n));
        g_lc.tx_len -= size_t(n);
    }
    return 0;
}

// The text being dispatched: one frame's, or a fragmented message's put
// together. Of a message that grows beyond the largest frame only its
// beginning is kept (cut set); such a message is passed over unless it is a
// lobby list, whose first rows are all the client keeps anyway.
char s_text[kLobbyRxBytes + 1];
size_t s_text_len = 0;
bool s_text_cut = false;
enum class Fragments { none, text } s_fragments = Fragments::none;
// Payload bytes still to come of a text frame too long for the receive
// buffer (a 64-bit length), read as they arrive; and whether it ends its
// message.
uint64_t s_long_left = 0;
bool s_long_last = false;

void text_begin()
{
    s_fragments = Fragments::text;
    s_text_len = 0;
    s_text_cut = false;
}

void text_add(const uint8_t* bytes, size_t n)
{
    const size_t room = kLobbyMaxTextFrame - s_text_len;
    if (n > room) s_text_cut = true;
    memcpy(s_text + s_text_len, bytes, n < room ? n : room);
    s_text_len += n < room ? n : room;
}

bool is_lobby_list(const char* text)
{
    char op[16] = "";
    json_get_str(text, "op", op, sizeof op);
    return strcmp(op, "lobby_list") == 0;
}

// Ends a connection that failed after its socket was made, leaving why in
// last_error: from then on the launcher showed the client as connected, and
// a failure without a reason would go unseen there.
void drop_connection(const char* why)
{
    psx_lobby_disconnect();
    lobby_copy(g_lc.last_error, sizeof g_lc.last_error, why);
}

} // namespace

extern "C" {

void lobby_copy(char* out, size_t size, const char* text)
{
    if (!out || size == 0) return;
    snprintf(out, size, "%s", text ? text : "");
}

const char* lobby_client_version(void)
{
    return g_lc.game_version[0] ? g_lc.game_version : kDefaultVersion;
}

void lobby_client_reset_keep_identity(void)
{
    char display_name[sizeof g_lc.display_name];
    char disc_fp[sizeof g_lc.disc_fp];
    char game_name[sizeof g_lc.game_name];
    char game_version[sizeof g_lc.game_version];
    memcpy(display_name, g_lc.display_name, sizeof display_name);
    memcpy(disc_fp, g_lc.disc_fp, sizeof disc_fp);
    memcpy(game_name, g_lc.game_name, sizeof game_name);
    memcpy(game_version, g_lc.game_version, sizeof game_version);
    memset(&g_lc, 0, sizeof g_lc);
    memcpy(g_lc.display_name, display_name, sizeof display_name);
    memcpy(g_lc.disc_fp, disc_fp, sizeof disc_fp);
    memcpy(g_lc.game_name, game_name, sizeof game_name);
    memcpy(g_lc.game_version, game_version, sizeof game_version);
    if (!g_lc.game_version[0]) lobby_copy(g_lc.game_version, sizeof g_lc.game_version, kDefaultVersion);
    g_lc.sock = -1;
    s_fragments = Fragments::none;
    s_long_left = 0;
    s_upgrade_deadline_ms = 0;
    for (int32_t& rtt : g_lc.slot_rtt_ms) rtt = -1;
    g_lc.next_ping_ms = 0;
}

const char* psx_lobby_default_url(void)
{
    return "ws://" CORVALITH_LOBBY_DEFAULT_HOST ":8765";
}

void lobby_finish_connect_worker(void)
{
    if (!g_connect_worker_done.load(std::memory_order_acquire)) return;
    if (g_connect_thread_valid) {
        pthread_join(g_connect_thread, nullptr);
        g_connect_thread_valid = false;
    }
    const int fd = g_connect_worker_fd;
    ssl_st* tls = g_connect_worker_tls;
    const int rc = g_connect_worker_rc;
    const uint32_t gen = g_connect_worker_gen;
    g_connect_worker_fd = -1;
    g_connect_worker_tls = nullptr;
    g_connect_worker_done.store(0);
    g_lc_tcp_connecting = false;
    if (fd < 0 || rc != 0 || gen != g_connect_gen.load()) {
        lobby_tls_close(&tls);
        if (fd >= 0) close(fd);
        // The server was reached but no TLS session came of it: the launcher
        // says why, rather than that it could not be reached, and blames the
        // certificate only when that was judged.
        static const char* const kTlsErrors[] = {"tls_refused", "no_answer", "connection_lost", "upgrade_refused"};
        if (rc <= -5 && rc >= -8 && gen == g_connect_gen.load())
            lobby_copy(g_lc.last_error, sizeof g_lc.last_error, kTlsErrors[-5 - rc]);
        return;
    }
    set_blocking(fd, false);
    g_lc.sock = fd;
    g_lobby_tls = tls;
    g_lc.peer_addr[0] = '\0';
    sockaddr_storage peer{};
    socklen_t length = sizeof peer;
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) == 0) {
        char host[NI_MAXHOST];
        if (getnameinfo(reinterpret_cast<sockaddr*>(&peer), length, host, sizeof host, nullptr, 0, NI_NUMERICHOST) ==
            0)
            lobby_copy(g_lc.peer_addr, sizeof g_lc.peer_addr, host);
    }
    if (g_lc.peer_addr[0] && strcmp(g_lc.peer_addr, g_lc.url_host) != 0)
        fprintf(stderr, "psx_lobby: WS connected peer %s (url host %s)\n", g_lc.peer_addr, g_lc.url_host);
    g_lc.connected = 1;
    g_lc.ws_open = 0;
    g_lc.hs_len = 0;
    s_upgrade_deadline_ms = lobby_now_ms() + kUpgradeWaitMs;
}

int psx_lobby_connect(const char* url)
{
    if ((g_lc.connected && g_lc.sock >= 0) || g_lc_tcp_connecting) return 0;
    if (g_connect_thread_valid) {
        g_connect_cancel.store(1);
        if (!g_connect_worker_done.load(std::memory_order_acquire)) {
            pthread_join(g_connect_thread, nullptr);
            g_connect_thread_valid = false;
        }
        if (g_connect_worker_done.load(std::memory_order_acquire)) lobby_finish_connect_worker();
    }
    g_lc.launched = 0;
    lobby_close_all_probes();
    close_socket();
    lobby_client_reset_keep_identity();

    if (!url) {
        const char* from_env = psx_env_text("PSX_NET_LOBBY_URL");
        url = from_env ? from_env : psx_lobby_default_url();
    }
    lobby_apply_url(url);
    if (!usable_url()) {
        lobby_copy(g_lc.last_error, sizeof g_lc.last_error, "bad_url");
        return -2;
    }

    g_connect_cancel.store(0);
    g_connect_worker_done.store(0);
    g_connect_worker_rc = -1;
    g_connect_worker_fd = -1;
    auto* job = new WorkerJob{};
    job->gen = next_gen();
    lobby_copy(job->host, sizeof job->host, g_lc.url_host);
    job->port = g_lc.url_port;
    lobby_copy(job->path, sizeof job->path, g_lc.url_path);
    job->secure = g_lc.secure != 0;
    g_lc_tcp_connecting = true;
    if (pthread_create(&g_connect_thread, nullptr, lobby_connect_worker, job) != 0) {
        delete job;
        g_lc_tcp_connecting = false;
        return -3;
    }
    g_connect_thread_valid = true;
    return 0;
}

void psx_lobby_disconnect(void)
{
    g_connect_cancel.store(1);
    next_gen();
    g_lc_tcp_connecting = false;
    if (g_connect_worker_done.load(std::memory_order_acquire)) lobby_finish_connect_worker();
    g_lc.launched = 0;
    lobby_close_all_probes();
    close_socket();
    lobby_client_reset_keep_identity();
}

int onet_ws_write_text(int sock, const char* text, int mask)
{
    if (!text) return -1;
    const size_t n = strlen(text);
    if (n > kLobbyMaxTextFrame) return -1;
    auto* frame = static_cast<uint8_t*>(malloc(n + 8));
    if (!frame) return -1;
    const size_t length = ws_frame(text, n, mask, frame);
    const int result = length && send_all(sock, frame, length) == 0 ? 0 : -1;
    free(frame);
    return result;
}

int lobby_write_now(const char* text)
{
    if (tx_append(text) != 1) return -1;
    return tx_flush();
}

int lobby_queue_text(const char* text)
{
    if (g_lc.out_count >= int32_t(kLobbyOutTexts) || strlen(text) >= kLobbyOutTextBytes) return -1;
    lobby_copy(g_lc.out_queue[g_lc.out_count], kLobbyOutTextBytes, text);
    ++g_lc.out_count;
    return 0;
}

void flush_pending(void)
{
    if (!g_lc.ws_open) return;
    int32_t taken = 0;
    while (taken < g_lc.out_count && tx_append(g_lc.out_queue[taken]) != 0) ++taken;
    // Texts the unsent bytes have no room for yet keep their place in the queue.
    memmove(g_lc.out_queue[0], g_lc.out_queue[taken], size_t(g_lc.out_count - taken) * kLobbyOutTextBytes);
    g_lc.out_count -= taken;
    tx_flush();
}

int lobby_queue_and_flush(const char* text)
{
    const int queued = lobby_queue_text(text);
    flush_pending();
    return queued;
}

int drain_ws_pending(int max_frames)
{
    // Consumed frames leave the buffer in one move at the end: moving the
    // rest after every frame made a stream of small frames cost the square of
    // the buffer's length.
    size_t at = 0;
    int taken = 0;
    // Ends the message when its last part came: false when the client was
    // reset by it (its buffer with it).
    auto message_end = [](bool last_part) {
        if (!last_part) return true;
        s_fragments = Fragments::none;
        s_text[s_text_len] = '\0';
        if (s_text_cut && !is_lobby_list(s_text)) return true;
        lobby_dispatch(s_text);
        return g_lc.connected != 0;
    };
    while (taken < max_frames) {
        size_t left = g_lc.rx_len - at;
        if (g_lc.rx_skip > 0) {
            const size_t drop = g_lc.rx_skip < left ? size_t(g_lc.rx_skip) : left;
            at += drop;
            left -= drop;
            g_lc.rx_skip -= drop;
            if (g_lc.rx_skip > 0) break;
        }
        if (s_long_left > 0) {
            const size_t part = s_long_left < left ? size_t(s_long_left) : left;
            text_add(g_lc.rx_buf + at, part);
            at += part;
            s_long_left -= part;
            if (s_long_left > 0) break;
            ++taken;
            if (!message_end(s_long_last)) return taken;
            continue;
        }
        if (left < 2) break;
        const uint8_t* b = g_lc.rx_buf + at;
        const bool masked = (b[1] & 0x80) != 0;
        const bool wide = (b[1] & 0x7F) == 127;
        size_t header = 2;
        uint64_t length = b[1] & 0x7F;
        if (length == 126) {
            if (left < 4) break;
            length = uint64_t(b[2]) << 8 | b[3];
            header = 4;
        } else if (length == 127) {
            if (left < 10) break;
            length = 0;
            for (int i = 2; i < 10; ++i) length = length << 8 | b[i];
            header = 10;
        }
        if (masked) header += 4;
        const int opcode = b[0] & 0x0F;
        const bool last_part = (b[0] & 0x80) != 0;
        // A text frame starts a message; continuation frames add to it (control
        // frames may come between them); the frame with FIN ends it.
        const bool text = opcode == 1 || (opcode == 0 && s_fragments != Fragments::none);
        // A text longer than the receive buffer holds (a lobby list of
        // hundreds of rows) comes in a frame of 64-bit length: its payload is
        // read as it arrives, the message's beginning kept.
        if (text && !masked && wide && length > kLobbyMaxTextFrame) {
            if (opcode == 1) text_begin();
            at += header;
            s_long_left = length;
            s_long_last = last_part;
            continue;
        }
        // Server frames are never masked, and a 64-bit length is for long
        // texts only: such a frame is passed over whole, however much of it is
        // still to come, so that what follows is read as the server framed it.
        if (masked || wide) {
            ++taken;
            g_lc.rx_skip = length > UINT64_MAX - header ? UINT64_MAX : header + length;
            continue;
        }
        if (left < header + length) break;
        at += header + size_t(length);
        ++taken;
        if (opcode == 8) {
            drop_connection("connection_lost");
            return taken;
        }
        if (text) {
            if (opcode == 1) text_begin();
            text_add(b + header, size_t(length));
            if (!message_end(last_part)) return taken;
        }
    }
    memmove(g_lc.rx_buf, g_lc.rx_buf + at, g_lc.rx_len - at);
    g_lc.rx_len -= at;
    return taken;
}

void lobby_upgrade_step(void)
{
    // The answer's head must fit the buffer; anything after its blank line is
    // frames, handed to the frame reader, so a server that sends its 101 and
    // a large first message in one segment keeps the connection.
    const size_t room = kLobbyHandshakeBytes - 1 - g_lc.hs_len;
    const ssize_t n = room > 0 ? lobby_recv(g_lc.hs_buf + g_lc.hs_len, room) : -2;
    if (n == -1) {
        if (s_upgrade_deadline_ms && lobby_now_ms() >= s_upgrade_deadline_ms) drop_connection("no_answer");
        return;
    }
    if (n <= 0) {
        drop_connection("upgrade_refused");
        return;
    }
    g_lc.hs_len += size_t(n);
    g_lc.hs_buf[g_lc.hs_len] = '\0';
    const auto* blank = static_cast<const char*>(memmem(g_lc.hs_buf, g_lc.hs_len, "\r\n\r\n", 4));
    if (!blank) {
        if (g_lc.hs_len >= kLobbyHandshakeBytes - 1) drop_connection("upgrade_refused");
        return;
    }
    // The status line: "HTTP/1.1 101 ..." carries the code as its second word.
    const auto* line_end = static_cast<const char*>(memmem(g_lc.hs_buf, g_lc.hs_len, "\r\n", 2));
    const char* space = static_cast<const char*>(memchr(g_lc.hs_buf, ' ', size_t(line_end - g_lc.hs_buf)));
    if (!space || strncmp(space + 1, "101", 3) != 0 || (space[4] != ' ' && space[4] != '\r')) {
        drop_connection("upgrade_refused");
        return;
    }
    g_lc.ws_open = 1;
    const size_t after = size_t(blank + 4 - g_lc.hs_buf);
    const size_t rest = g_lc.hs_len - after;
    memcpy(g_lc.rx_buf, g_lc.hs_buf + after, rest);
    g_lc.rx_len = rest;
    g_lc.hs_len = 0;
    flush_pending();
    drain_ws_pending(kLobbyPumpFrames);
}

int lobby_receive_loop(int max_frames)
{
    // At most a buffer's worth of bytes and max_frames frames: a server that
    // never stops sending holds one pump no longer than that, and what it sent
    // beyond waits in the socket for the next.
    size_t bytes_left = kLobbyRxBytes;
    while (g_lc.connected && g_lc.sock >= 0 && max_frames > 0 && bytes_left > 0) {
        if (g_lc.rx_len >= kLobbyRxBytes) {
            drop_connection("connection_lost");
            return -1;
        }
        const size_t room = kLobbyRxBytes - g_lc.rx_len;
        const ssize_t n = lobby_recv(g_lc.rx_buf + g_lc.rx_len, room < bytes_left ? room : bytes_left);
        if (n == -1) return 0;
        if (n <= 0) {
            drop_connection("connection_lost");
            return -1;
        }
        g_lc.rx_len += size_t(n);
        bytes_left -= size_t(n);
        max_frames -= drain_ws_pending(max_frames);
    }
    return 0;
}

} // extern "C"
