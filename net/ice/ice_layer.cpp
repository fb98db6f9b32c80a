// The ICE layer over libnice (see ice_layer.h for what it offers). One libnice
// agent per layer agent, in RFC 5245 mode with trickled candidates, one stream
// of one component, on a GLib main context of its own that a thread of its
// own runs. libnice's own calls are thread-safe and emit their signals with
// their lock released, so the owner's thread may call in at any time and a
// callback may ask for the selected pair. The selected pair's socket gets
// buffers large enough for a state-transfer window arriving in one burst.
//
// Callbacks pass through one gate: a recursive mutex and a closed flag. The
// destroy sets the flag under the mutex, so once it holds the mutex no
// callback is running and none will start; then the loop thread closes the
// agent (releasing TURN allocations). The destroy waits a while for the close
// to complete and then frees the agent; when the close takes longer (a TURN
// server that stopped answering, whose release libnice keeps sending until
// its own retransmissions run out), the destroy returns and the loop thread
// runs on until the close completes and frees the agent itself: libnice
// still uses the agent, its sockets and the loop until then.
//
// Left out: more than one stream or component, TCP candidates, UPnP port
// mappings, IPv6.
#include "net/ice/ice_layer.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <nice/agent.h>
#include <sys/socket.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

struct IceLayerAgent {
    IceLayerConfig config{}; // the callbacks and their user pointer; texts are not kept
    NiceAgent* nice = nullptr;
    GMainContext* context = nullptr;
    GMainLoop* loop = nullptr;
    std::thread thread;
    guint stream = 0;
    gulong handlers[4] = {};
    std::recursive_mutex gate;
    bool closed = false;
    // The close's completion and who frees the agent, decided under `closing`.
    std::mutex closing;
    std::condition_variable close_completed;
    bool close_done = false; // set on the loop thread when libnice's close completes
    bool left_to_loop = false; // the destroy stopped waiting: the loop thread frees the agent
};

namespace {

constexpr guint kComponent = 1;
// A TURN server that never answers the release must not hold a destroy for long.
constexpr std::chrono::milliseconds kCloseWait{2000};
// The selected pair's socket buffers: a state-transfer window (256 KiB of
// chunks) comes in one burst, and the kernel books about twice a datagram's
// size for each, so the default 208 KiB overflows on the first window. The
// kernel caps this at its own limit.
constexpr gint kSocketBufferBytes = 4 << 20;

// A dotted IPv4 address for a host name or address; false when there is none.
bool numeric_ipv4(const char* host, char out[INET_ADDRSTRLEN])
{
    in_addr direct{};
    if (inet_pton(AF_INET, host, &direct) == 1) {
        snprintf(out, INET_ADDRSTRLEN, "%s", host);
        return true;
    }
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* list = nullptr;
    if (getaddrinfo(host, nullptr, &hints, &list) != 0 || !list) return false;
    bool found = false;
    for (const addrinfo* a = list; a && !found; a = a->ai_next) {
        if (a->ai_family != AF_INET || a->ai_addrlen < sizeof(sockaddr_in)) continue;
        found = inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(a->ai_addr)->sin_addr, out,
                          INET_ADDRSTRLEN) != nullptr;
    }
    freeaddrinfo(list);
    return found;
}

void copy_out(char* out, size_t size, const char* text)
{
    if (out && size) snprintf(out, size, "%s", text ? text : "");
}

std::string candidate_line(IceLayerAgent* a, NiceCandidate* c)
{
    gchar* line = nice_agent_generate_local_candidate_sdp(a->nice, c);
    const std::string text = line ? line : "";
    g_free(line);
    return text;
}

std::string candidate_address(IceLayerAgent*, NiceCandidate* c)
{
    char address[NICE_ADDRESS_STRING_LEN];
    nice_address_to_string(&c->addr, address);
    return std::string(address) + ":" + std::to_string(nice_address_get_port(&c->addr));
}

// Writes a text for each side of the selected pair; -1 with both outputs
// empty when no pair is selected.
template <typename Describe>
int describe_selected_pair(IceLayerAgent* a, char* local, size_t local_size, char* remote, size_t remote_size,
                           Describe describe)
{
    copy_out(local, local_size, "");
    copy_out(remote, remote_size, "");
    NiceCandidate* l = nullptr;
    NiceCandidate* r = nullptr;
    if (!a || !nice_agent_get_selected_pair(a->nice, a->stream, kComponent, &l, &r) || !l || !r) return -1;
    copy_out(local, local_size, describe(a, l).c_str());
    copy_out(remote, remote_size, describe(a, r).c_str());
    return 0;
}

template <typename Call>
void through_gate(IceLayerAgent* a, Call&& call)
{
    std::lock_guard<std::recursive_mutex> g(a->gate);
    if (!a->closed) call();
}

void on_state(NiceAgent*, guint, guint component, guint state, gpointer user)
{
    auto* a = static_cast<IceLayerAgent*>(user);
    if (component != kComponent || !a->config.cb_state_changed) return;
    through_gate(a, [&] { a->config.cb_state_changed(a, int(state), a->config.user_ptr); });
}

void on_candidate(NiceAgent*, NiceCandidate* candidate, gpointer user)
{
    auto* a = static_cast<IceLayerAgent*>(user);
    if (!candidate || candidate->component_id != kComponent || !a->config.cb_candidate) return;
    const std::string line = candidate_line(a, candidate);
    if (!line.empty()) through_gate(a, [&] { a->config.cb_candidate(a, line.c_str(), a->config.user_ptr); });
}

void on_gathering_done(NiceAgent*, guint, gpointer user)
{
    auto* a = static_cast<IceLayerAgent*>(user);
    if (a->config.cb_gathering_done) through_gate(a, [&] { a->config.cb_gathering_done(a, a->config.user_ptr); });
}

void on_selected_pair(NiceAgent*, guint, guint component, NiceCandidate*, NiceCandidate*, gpointer user)
{
    auto* a = static_cast<IceLayerAgent*>(user);
    if (component != kComponent) return;
    GSocket* socket = nice_agent_get_selected_socket(a->nice, a->stream, kComponent);
    if (!socket) return;
    g_socket_set_option(socket, SOL_SOCKET, SO_RCVBUF, kSocketBufferBytes, nullptr);
    g_socket_set_option(socket, SOL_SOCKET, SO_SNDBUF, kSocketBufferBytes, nullptr);
    g_object_unref(socket);
}

void on_recv(NiceAgent*, guint, guint component, guint length, gchar* data, gpointer user)
{
    auto* a = static_cast<IceLayerAgent*>(user);
    if (component != kComponent || !a->config.cb_recv) return;
    through_gate(a, [&] { a->config.cb_recv(a, data, size_t(length), a->config.user_ptr); });
}

void free_agent(IceLayerAgent* a)
{
    if (a->nice) g_object_unref(a->nice);
    if (a->loop) g_main_loop_unref(a->loop);
    if (a->context) g_main_context_unref(a->context);
    delete a;
}

// The loop runs until libnice's close completes; then the agent is freed here
// when the destroy no longer waits for it.
void run_loop(IceLayerAgent* a)
{
    g_main_context_push_thread_default(a->context);
    g_main_loop_run(a->loop);
    g_main_context_pop_thread_default(a->context);
    bool free_here;
    {
        std::lock_guard<std::mutex> g(a->closing);
        free_here = a->left_to_loop;
    }
    if (free_here) free_agent(a);
}

void on_closed(GObject*, GAsyncResult*, gpointer user)
{
    auto* a = static_cast<IceLayerAgent*>(user);
    {
        std::lock_guard<std::mutex> g(a->closing);
        a->close_done = true;
        a->close_completed.notify_all();
    }
    g_main_loop_quit(a->loop);
}

// Runs on the loop thread: closes the agent, which releases its TURN
// allocations. Its sockets stay attached until the close completes, since the
// release needs the server's answers; the gate keeps them from the owner.
gboolean close_on_loop(gpointer user)
{
    auto* a = static_cast<IceLayerAgent*>(user);
    for (gulong& id : a->handlers) {
        if (id) g_signal_handler_disconnect(a->nice, id);
        id = 0;
    }
    nice_agent_close_async(a->nice, on_closed, a);
    return G_SOURCE_REMOVE;
}

bool configure(IceLayerAgent* a, const IceLayerConfig& c)
{
    GObjectClass* type = G_OBJECT_GET_CLASS(a->nice);
    g_object_set(a->nice, "controlling-mode", c.controlling ? TRUE : FALSE, "ice-tcp", FALSE, "ice-udp", TRUE,
                 nullptr);
    // Debian builds libnice with UPnP port mapping, which would send SSDP out of the machine.
    if (g_object_class_find_property(type, "upnp")) g_object_set(a->nice, "upnp", FALSE, nullptr);
    char ip[INET_ADDRSTRLEN];
    if (c.stun_server_host && c.stun_server_host[0] && numeric_ipv4(c.stun_server_host, ip))
        g_object_set(a->nice, "stun-server", ip, "stun-server-port", guint(c.stun_server_port), nullptr);

    a->stream = nice_agent_add_stream(a->nice, 1);
    if (a->stream == 0) return false;
    if (c.local_port_range_begin)
        nice_agent_set_port_range(a->nice, a->stream, kComponent, c.local_port_range_begin,
                                  c.local_port_range_end ? c.local_port_range_end : c.local_port_range_begin);
    if (c.bind_address && c.bind_address[0]) {
        // The owner binds to an address it enumerated; a name is refused, not looked up.
        NiceAddress address;
        nice_address_init(&address);
        in_addr parsed{};
        if (inet_pton(AF_INET, c.bind_address, &parsed) != 1 || !nice_address_set_from_string(&address, c.bind_address) ||
            !nice_agent_add_local_address(a->nice, &address))
            return false;
    }
    for (int i = 0; i < c.turn_servers_count && c.turn_servers; ++i) {
        const IceLayerTurnServer& t = c.turn_servers[i];
        if (!t.host || !t.host[0] || !numeric_ipv4(t.host, ip)) continue;
        nice_agent_set_relay_info(a->nice, a->stream, kComponent, ip, t.port, t.username ? t.username : "",
                                  t.password ? t.password : "", NICE_RELAY_TYPE_TURN_UDP);
    }
    if (!nice_agent_attach_recv(a->nice, a->stream, kComponent, a->context, on_recv, a)) return false;
    a->handlers[0] = g_signal_connect(a->nice, "component-state-changed", G_CALLBACK(on_state), a);
    a->handlers[1] = g_signal_connect(a->nice, "new-candidate-full", G_CALLBACK(on_candidate), a);
    a->handlers[2] = g_signal_connect(a->nice, "candidate-gathering-done", G_CALLBACK(on_gathering_done), a);
    a->handlers[3] = g_signal_connect(a->nice, "new-selected-pair-full", G_CALLBACK(on_selected_pair), a);
    return true;
}

// One candidate line into a libnice candidate of our component, or null.
NiceCandidate* parse_candidate(IceLayerAgent* a, const std::string& line)
{
    const std::string full = line.rfind("a=", 0) == 0 ? line : "a=" + line;
    NiceCandidate* c = nice_agent_parse_remote_candidate_sdp(a->nice, a->stream, full.c_str());
    if (c && c->component_id != kComponent) {
        nice_candidate_free(c);
        return nullptr;
    }
    return c;
}

int add_candidates(IceLayerAgent* a, GSList* list)
{
    const int added = list ? nice_agent_set_remote_candidates(a->nice, a->stream, kComponent, list) : 0;
    g_slist_free_full(list, reinterpret_cast<GDestroyNotify>(nice_candidate_free));
    return added;
}

bool is_candidate_line(const std::string& line)
{
    return line.rfind("a=candidate:", 0) == 0 || line.rfind("candidate:", 0) == 0;
}

} // namespace

IceLayerAgent* icel_create(const IceLayerConfig* config)
{
    if (!config) return nullptr;
    auto* a = new IceLayerAgent;
    a->config = *config;
    a->context = g_main_context_new();
    a->loop = g_main_loop_new(a->context, FALSE);
    a->nice = nice_agent_new_full(a->context, NICE_COMPATIBILITY_RFC5245, NICE_AGENT_OPTION_ICE_TRICKLE);
    if (!a->nice || !configure(a, *config)) {
        free_agent(a);
        return nullptr;
    }
    a->thread = std::thread(run_loop, a);
    return a;
}

void icel_destroy(IceLayerAgent* a)
{
    if (!a) return;
    {
        std::lock_guard<std::recursive_mutex> g(a->gate);
        a->closed = true;
    }
    g_main_context_invoke(a->context, close_on_loop, a);
    {
        std::unique_lock<std::mutex> g(a->closing);
        if (!a->close_completed.wait_for(g, kCloseWait, [a] { return a->close_done; })) {
            // Decided under the lock the loop thread reads once its loop ends.
            a->thread.detach();
            a->left_to_loop = true;
            return;
        }
    }
    a->thread.join();
    free_agent(a);
}

int icel_gather_candidates(IceLayerAgent* a)
{
    return a && nice_agent_gather_candidates(a->nice, a->stream) ? 0 : -1;
}

int icel_get_local_description(IceLayerAgent* a, char* buffer, size_t size)
{
    if (!a || !buffer || size == 0) return -1;
    gchar* ufrag = nullptr;
    gchar* pwd = nullptr;
    if (!nice_agent_get_local_credentials(a->nice, a->stream, &ufrag, &pwd)) return -1;
    std::string text = std::string("a=ice-ufrag:") + ufrag + "\r\na=ice-pwd:" + pwd + "\r\n";
    g_free(ufrag);
    g_free(pwd);
    GSList* candidates = nice_agent_get_local_candidates(a->nice, a->stream, kComponent);
    for (GSList* i = candidates; i; i = i->next) {
        const std::string line = candidate_line(a, static_cast<NiceCandidate*>(i->data));
        if (!line.empty()) text += line + "\r\n";
    }
    g_slist_free_full(candidates, reinterpret_cast<GDestroyNotify>(nice_candidate_free));
    if (text.size() >= size) return -1;
    memcpy(buffer, text.c_str(), text.size() + 1);
    return 0;
}

int icel_set_remote_description(IceLayerAgent* a, const char* sdp)
{
    if (!a || !sdp) return -1;
    std::string ufrag, pwd;
    std::vector<std::string> lines;
    bool ended = false;
    for (const char* p = sdp; *p;) {
        const size_t n = strcspn(p, "\r\n");
        std::string line(p, n);
        p += n;
        while (*p == '\r' || *p == '\n') ++p;
        const size_t start = line.find_first_not_of(" \t");
        if (start == std::string::npos) continue;
        line.erase(0, start);
        if (line.rfind("a=ice-ufrag:", 0) == 0) ufrag = line.substr(12);
        else if (line.rfind("a=ice-pwd:", 0) == 0) pwd = line.substr(10);
        else if (line == "a=end-of-candidates") ended = true;
        else if (is_candidate_line(line)) lines.push_back(line);
    }
    if (ufrag.empty() || pwd.empty() ||
        !nice_agent_set_remote_credentials(a->nice, a->stream, ufrag.c_str(), pwd.c_str()))
        return -1;
    GSList* list = nullptr;
    for (const std::string& line : lines)
        if (NiceCandidate* c = parse_candidate(a, line)) list = g_slist_append(list, c);
    add_candidates(a, list);
    if (ended) nice_agent_peer_candidate_gathering_done(a->nice, a->stream);
    return 0;
}

int icel_add_remote_candidate(IceLayerAgent* a, const char* line)
{
    if (!a || !line) return -1;
    std::string text(line);
    while (!text.empty() && (text.back() == '\r' || text.back() == '\n')) text.pop_back();
    if (text == "a=end-of-candidates") return icel_set_remote_gathering_done(a);
    NiceCandidate* c = is_candidate_line(text) ? parse_candidate(a, text) : nullptr;
    if (!c) return -1;
    return add_candidates(a, g_slist_append(nullptr, c)) > 0 ? 0 : -1;
}

int icel_set_remote_gathering_done(IceLayerAgent* a)
{
    return a && nice_agent_peer_candidate_gathering_done(a->nice, a->stream) ? 0 : -1;
}

int icel_send(IceLayerAgent* a, const char* data, size_t size)
{
    if (!a || !data || size == 0) return -1;
    const gint sent = nice_agent_send(a->nice, a->stream, kComponent, guint(size), data);
    return sent < 0 ? -1 : int(sent);
}

int icel_get_selected_candidates(IceLayerAgent* a, char* local, size_t local_size, char* remote,
                                 size_t remote_size)
{
    return describe_selected_pair(a, local, local_size, remote, remote_size, candidate_line);
}

int icel_get_selected_addresses(IceLayerAgent* a, char* local, size_t local_size, char* remote,
                                size_t remote_size)
{
    return describe_selected_pair(a, local, local_size, remote, remote_size, candidate_address);
}
