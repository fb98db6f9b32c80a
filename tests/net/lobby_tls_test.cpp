// The lobby exchange over "wss://": the Python lobby server on 127.0.0.1
// serves TLS with a certificate from a throwaway test CA made here, and the
// client trusts that CA through SSL_CERT_FILE. A certificate for another name
// or from an issuer the client does not trust ends the attempt before any
// byte of the lobby protocol is sent.
#include "tests/net/lobby_fixtures.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>

namespace {

using namespace lobby_test;
using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;
namespace fs = std::filesystem;

// A key and a certificate signed by `issuer` (itself when null): a CA, or a
// server certificate for the names and addresses in `san`.
struct Issued {
    EVP_PKEY* key = nullptr;
    X509* cert = nullptr;
    ~Issued()
    {
        X509_free(cert);
        EVP_PKEY_free(key);
    }
};

void issue(Issued& out, const char* common_name, const Issued* issuer, const char* san)
{
    static long serial = 1;
    out.key = EVP_EC_gen("P-256");
    X509* x = out.cert = X509_new();
    X509_set_version(x, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x), serial++);
    X509_gmtime_adj(X509_getm_notBefore(x), -3600);
    X509_gmtime_adj(X509_getm_notAfter(x), 86400);
    X509_set_pubkey(x, out.key);
    X509_NAME_add_entry_by_txt(X509_get_subject_name(x), "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(common_name), -1, -1, 0);
    X509_set_issuer_name(x, X509_get_subject_name(issuer ? issuer->cert : x));
    X509V3_CTX context;
    X509V3_set_ctx(&context, issuer ? issuer->cert : x, x, nullptr, nullptr, 0);
    auto extend = [&](int nid, const char* value) {
        X509_EXTENSION* e = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
        X509_add_ext(x, e, -1);
        X509_EXTENSION_free(e);
    };
    if (!issuer) {
        extend(NID_basic_constraints, "critical,CA:TRUE");
        extend(NID_key_usage, "critical,keyCertSign,cRLSign");
    } else {
        extend(NID_basic_constraints, "CA:FALSE");
        extend(NID_ext_key_usage, "serverAuth");
        extend(NID_subject_alt_name, san);
    }
    X509_sign(x, issuer ? issuer->key : out.key, EVP_sha256());
}

void write_pem(const fs::path& path, X509* cert, EVP_PKEY* key = nullptr)
{
    FILE* f = fopen(path.c_str(), "w");
    ASSERT_NE(f, nullptr);
    if (cert) PEM_write_X509(f, cert);
    if (key) PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr);
    fclose(f);
}

class LobbyTls : public ::testing::Test {
protected:
    void SetUp() override
    {
        reset_client();
        char pattern[] = "/tmp/lobby_tls_XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
        fs::create_directory(dir_ / "no_certs");
        issue(ca_, "Corvalith test CA", nullptr, nullptr);
        write_pem(dir_ / "ca.pem", ca_.cert);
        // Only the test CA is trusted, not the system's.
        setenv("SSL_CERT_FILE", (dir_ / "ca.pem").c_str(), 1);
        setenv("SSL_CERT_DIR", (dir_ / "no_certs").c_str(), 1);
    }
    void TearDown() override
    {
        reset_client();
        unsetenv("SSL_CERT_FILE");
        unsetenv("SSL_CERT_DIR");
        fs::remove_all(dir_);
    }
    // A TLS lobby server whose certificate, for `san`, comes from `issuer`.
    std::unique_ptr<LobbyServer> tls_server(const char* san, const Issued& issuer)
    {
        Issued server;
        issue(server, "lobby", &issuer, san);
        write_pem(dir_ / "server.pem", server.cert);
        write_pem(dir_ / "server.key", nullptr, server.key);
        // Credentials make the host advertise at once; with one member no
        // ICE probe ever uses them.
        return std::make_unique<LobbyServer>(std::vector<std::string>{
            "--tls", (dir_ / "server.pem").string(), (dir_ / "server.key").string(), "--turn", "127.0.0.1:9",
            "--turn-user", "u:p"});
    }
    // Connects and pumps until the attempt ended; true when it was adopted.
    static bool attempt(const std::string& url)
    {
        EXPECT_EQ(psx_lobby_connect(url.c_str()), 0);
        EXPECT_TRUE(pump_until([] { return !g_lc_tcp_connecting; }, 8000));
        return g_lc.connected == 1;
    }

    fs::path dir_;
    Issued ca_;
};

TEST_F(LobbyTls, the_lobby_exchange_runs_over_tls_with_a_checked_certificate)
{
    auto server = tls_server("DNS:localhost,IP:127.0.0.1", ca_);
    const std::string port = std::to_string(server->port());
    for (const std::string host : {"localhost", "127.0.0.1"}) {
        SCOPED_TRACE(host);
        reset_client();
        strcpy(g_lc.display_name, "Hana");
        ASSERT_TRUE(attempt("wss://" + host + ":" + port + "/lobby"));
        EXPECT_EQ(g_lc.secure, 1);
        ASSERT_TRUE(pump_until([] { return g_lc.player_id[0] != '\0'; }));
        const int client = server->wait_kind("connect").client;
        EXPECT_EQ(server->wait_text(client, R"({"op":"hello","display_name":"Hana"})", [] { psx_lobby_pump(); }).kind, "recv");
        EXPECT_EQ(server->wait_text(client, R"({"op":"get_turn_credentials"})", [] { psx_lobby_pump(); }).kind, "recv");
        ASSERT_EQ(psx_lobby_create("Room", "Quest", nullptr, "secret", "127.0.0.1:7000", nullptr), 0);
        ASSERT_TRUE(pump_until([] { return g_lc.in_lobby == 1; }));
        EXPECT_STREQ(g_lc.lobby_id, client == 0 ? "L1" : "L2");
        EXPECT_EQ(server->wait_text(client, R"({"op":"set_host_endpoint","host_endpoint":"127.0.0.1:7000"})",
                                    [] { psx_lobby_pump(); })
                      .kind,
                  "recv");
    }
}

TEST_F(LobbyTls, a_certificate_for_another_name_or_from_an_unknown_issuer_is_refused)
{
    {
        auto server = tls_server("DNS:lobby.test", ca_);
        CaptureStderr();
        EXPECT_FALSE(attempt("wss://localhost:" + std::to_string(server->port()) + "/lobby"));
        EXPECT_NE(GetCapturedStderr().find("psx_lobby: TLS to localhost refused"), std::string::npos);
        EXPECT_EQ(g_lc.sock, -1);
        CaptureStderr();
        EXPECT_FALSE(attempt("wss://127.0.0.1:" + std::to_string(server->port()) + "/lobby"));
        EXPECT_NE(GetCapturedStderr().find("psx_lobby: TLS to 127.0.0.1 refused"), std::string::npos);
    }
    Issued stranger;
    issue(stranger, "Someone else's CA", nullptr, nullptr);
    auto server = tls_server("DNS:localhost", stranger);
    CaptureStderr();
    EXPECT_FALSE(attempt("wss://localhost:" + std::to_string(server->port()) + "/lobby"));
    EXPECT_NE(GetCapturedStderr().find("psx_lobby: TLS to localhost refused"), std::string::npos);
    EXPECT_EQ(g_lc.sock, -1);
    EXPECT_EQ(g_lc.connected, 0);
    // The launcher shows why, not only that the server could not be reached.
    EXPECT_STREQ(g_lc.last_error, "tls_refused");
    // A port where nobody listens is no refusal of a certificate.
    const int closed = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof any;
    ASSERT_EQ(bind(closed, reinterpret_cast<const sockaddr*>(&any), sizeof any), 0);
    ASSERT_EQ(getsockname(closed, reinterpret_cast<sockaddr*>(&any), &length), 0);
    EXPECT_FALSE(attempt("wss://127.0.0.1:" + std::to_string(ntohs(any.sin_port)) + "/lobby"));
    EXPECT_STREQ(g_lc.last_error, "");
    close(closed);
}

// A handshake that fails before any certificate was judged is no refusal of
// one: the launcher says what happened instead.
TEST_F(LobbyTls, a_handshake_cut_short_says_why_rather_than_blaming_the_certificate)
{
    const struct {
        const char* what;
        const char* reply; // null: say nothing
        bool close_at_once;
        const char* error;
        bool trickle = false; // a byte of a long handshake record now and then, each within a read's wait
    } table[] = {
        {"accepts and never speaks", nullptr, false, "no_answer"},
        {"closes during the handshake", nullptr, true, "connection_lost"},
        {"answers in plain HTTP", "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n", true,
         "upgrade_refused"},
        {"trickles its answer", nullptr, false, "no_answer", true},
    };
    for (const auto& row : table) {
        SCOPED_TRACE(row.what);
        reset_client();
        const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in any{};
        any.sin_family = AF_INET;
        any.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof any;
        ASSERT_EQ(bind(listener, reinterpret_cast<const sockaddr*>(&any), sizeof any), 0);
        ASSERT_EQ(listen(listener, 4), 0);
        ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&any), &length), 0);
        std::thread server([&] {
            const int peer = accept(listener, nullptr, nullptr);
            if (peer < 0) return;
            char hello[512];
            (void)recv(peer, hello, sizeof hello, 0);
            if (row.reply) (void)send(peer, row.reply, strlen(row.reply), MSG_NOSIGNAL);
            if (row.trickle) {
                // A handshake record of 16 KiB, its bytes 400 ms apart, until the client goes.
                const char header[] = {0x16, 0x03, 0x03, 0x40, 0x00};
                bool sending = send(peer, header, sizeof header, MSG_NOSIGNAL) == ssize_t(sizeof header);
                for (int i = 0; sending && i < 30; ++i) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(400));
                    sending = send(peer, "\x02", 1, MSG_NOSIGNAL) == 1;
                }
            } else if (!row.close_at_once) {
                std::this_thread::sleep_for(std::chrono::milliseconds(4000));
            }
            close(peer);
        });
        CaptureStderr();
        EXPECT_FALSE(attempt("wss://127.0.0.1:" + std::to_string(ntohs(any.sin_port)) + "/lobby"));
        GetCapturedStderr();
        EXPECT_EQ(g_lc.sock, -1);
        EXPECT_STREQ(g_lc.last_error, row.error);
        server.join();
        close(listener);
    }
}

} // namespace
