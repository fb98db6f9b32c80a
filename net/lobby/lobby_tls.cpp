// TLS for a "wss://" lobby URL, so that lobby passwords and TURN credentials
// never cross the network in clear. The server's certificate chain is checked
// against the system's trust store (OpenSSL's default paths, which
// SSL_CERT_FILE and SSL_CERT_DIR can point elsewhere) and its name, or its
// address for a numeric host, against the URL's host. The handshake runs on
// the connect worker within one wait for the whole of it; afterwards reads
// and writes follow the non-blocking socket's rules. Writes never raise SIGPIPE: the
// socket's BIO sends with MSG_NOSIGNAL.
#include "net/lobby/lobby_internal.h"

#include <arpa/inet.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <mutex>

namespace {

constexpr int kHandshakeWaitSeconds = 3;

BIO_METHOD* g_socket_method = nullptr;

int write_without_sigpipe(BIO* bio, const char* data, int length)
{
    int fd = -1;
    BIO_get_fd(bio, &fd);
    const int n = int(send(fd, data, size_t(length), MSG_NOSIGNAL));
    BIO_clear_retry_flags(bio);
    if (n <= 0 && BIO_sock_should_retry(n)) BIO_set_retry_write(bio);
    return n;
}

// OpenSSL's socket BIO with its write replaced.
BIO_METHOD* socket_method()
{
    static std::once_flag once;
    std::call_once(once, [] {
        const BIO_METHOD* plain = BIO_s_socket();
        BIO_METHOD* m = BIO_meth_new(BIO_TYPE_SOCKET, "lobby socket");
        if (!m) return;
        BIO_meth_set_write(m, write_without_sigpipe);
        BIO_meth_set_read(m, BIO_meth_get_read(plain));
        BIO_meth_set_puts(m, BIO_meth_get_puts(plain));
        BIO_meth_set_gets(m, BIO_meth_get_gets(plain));
        BIO_meth_set_ctrl(m, BIO_meth_get_ctrl(plain));
        BIO_meth_set_create(m, BIO_meth_get_create(plain));
        BIO_meth_set_destroy(m, BIO_meth_get_destroy(plain));
        BIO_meth_set_callback_ctrl(m, BIO_meth_get_callback_ctrl(plain));
        g_socket_method = m;
    });
    return g_socket_method;
}

bool is_numeric_host(const char* host)
{
    in_addr v4;
    in6_addr v6;
    return inet_pton(AF_INET, host, &v4) == 1 || inet_pton(AF_INET6, host, &v6) == 1;
}

// The handshake on the socket made non-blocking for it: SSL_connect's last
// result, with *late set when the time ran out first. The wait is for the
// whole handshake, not for each read: a server that sends a byte now and
// then would otherwise hold the connect worker, and the launcher's next
// connect that waits for it, for as long as it likes.
int handshake_within(SSL* ssl, int fd, int seconds, bool* late)
{
    *late = false;
    const int flags = fcntl(fd, F_GETFL, 0);
    if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return -1;
    timespec start{};
    clock_gettime(CLOCK_MONOTONIC, &start);
    const int64_t give_up_ms = int64_t(start.tv_sec) * 1000 + start.tv_nsec / 1000000 + int64_t(seconds) * 1000;
    int result = 0;
    for (;;) {
        result = SSL_connect(ssl);
        if (result == 1) break;
        const int error = SSL_get_error(ssl, result);
        if (error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE) break;
        timespec now{};
        clock_gettime(CLOCK_MONOTONIC, &now);
        const int64_t left_ms = give_up_ms - (int64_t(now.tv_sec) * 1000 + now.tv_nsec / 1000000);
        if (left_ms <= 0) {
            *late = true;
            break;
        }
        pollfd wait{fd, short(error == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT), 0};
        if (poll(&wait, 1, int(left_ms)) < 0 && errno != EINTR) {
            result = -1;
            break;
        }
    }
    const int saved_errno = errno;
    fcntl(fd, F_SETFL, flags);
    errno = saved_errno;
    return result;
}

// What went wrong, for the one line the worker writes.
const char* failure_text(SSL* ssl)
{
    const long verify = SSL_get_verify_result(ssl);
    if (verify != X509_V_OK) return X509_verify_cert_error_string(verify);
    const unsigned long error = ERR_peek_last_error();
    return error ? ERR_reason_error_string(error) : "handshake failed";
}

// What ended a handshake that SSL_connect refused with `result`.
int failure_kind(SSL* ssl, int result)
{
    if (SSL_get_verify_result(ssl) != X509_V_OK) return kLobbyTlsCertificate;
    switch (SSL_get_error(ssl, result)) {
    case SSL_ERROR_WANT_READ:
    case SSL_ERROR_WANT_WRITE: return kLobbyTlsNoAnswer;
    case SSL_ERROR_ZERO_RETURN: return kLobbyTlsClosed;
    case SSL_ERROR_SYSCALL: return kLobbyTlsClosed;
    case SSL_ERROR_SSL:
#ifdef SSL_R_UNEXPECTED_EOF_WHILE_READING
        if (ERR_GET_REASON(ERR_peek_last_error()) == SSL_R_UNEXPECTED_EOF_WHILE_READING) return kLobbyTlsClosed;
#endif
        return kLobbyTlsNotTls;
    default: return kLobbyTlsCertificate;
    }
}

} // namespace

extern "C" {

ssl_st* lobby_tls_open(int fd, const char* host, int* failure)
{
    int why = kLobbyTlsCertificate;
    BIO_METHOD* method = socket_method();
    SSL_CTX* context = method ? SSL_CTX_new(TLS_client_method()) : nullptr;
    if (!context) return nullptr;
    SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION);
    SSL_CTX_set_verify(context, SSL_VERIFY_PEER, nullptr);
    SSL* ssl = nullptr;
    BIO* bio = nullptr;
    bool ok = SSL_CTX_set_default_verify_paths(context) == 1 && (ssl = SSL_new(context)) != nullptr &&
              (bio = BIO_new(method)) != nullptr;
    SSL_CTX_free(context); // the session keeps its own reference
    if (ok) {
        BIO_set_fd(bio, fd, BIO_NOCLOSE);
        SSL_set_bio(ssl, bio, bio);
        bio = nullptr;
        SSL_set_mode(ssl, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
        if (is_numeric_host(host)) {
            ok = X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host) == 1;
        } else {
            ok = SSL_set_tlsext_host_name(ssl, host) == 1 && SSL_set1_host(ssl, host) == 1;
        }
    }
    if (ok) {
        ERR_clear_error();
        bool late = false;
        const int result = handshake_within(ssl, fd, kHandshakeWaitSeconds, &late);
        ok = result == 1 && SSL_get_verify_result(ssl) == X509_V_OK;
        if (!ok) why = late ? kLobbyTlsNoAnswer : failure_kind(ssl, result);
        if (!ok) fprintf(stderr, "psx_lobby: TLS to %s refused (%s)\n", host, failure_text(ssl));
    }
    BIO_free(bio);
    if (!ok) {
        SSL_free(ssl);
        if (failure) *failure = why;
        return nullptr;
    }
    return ssl;
}

ssize_t lobby_tls_recv(ssl_st* ssl, void* buffer, size_t capacity)
{
    size_t got = 0;
    ERR_clear_error();
    if (SSL_read_ex(ssl, buffer, capacity, &got) == 1) return ssize_t(got);
    switch (SSL_get_error(ssl, 0)) {
    case SSL_ERROR_WANT_READ:
    case SSL_ERROR_WANT_WRITE: return -1;
    case SSL_ERROR_ZERO_RETURN: return 0;
    default: return -2;
    }
}

ssize_t lobby_tls_send(ssl_st* ssl, const void* data, size_t length)
{
    size_t sent = 0;
    ERR_clear_error();
    if (SSL_write_ex(ssl, data, length, &sent) == 1) return ssize_t(sent);
    const int error = SSL_get_error(ssl, 0);
    return error == SSL_ERROR_WANT_WRITE || error == SSL_ERROR_WANT_READ ? 0 : -1;
}

void lobby_tls_close(ssl_st** ssl)
{
    if (!ssl || !*ssl) return;
    SSL_free(*ssl);
    *ssl = nullptr;
}

} // extern "C"
