// The LAN lobby's record and its state file netplay_lan_lobby.txt in the
// working directory: the text form and its reader, the rules that keep a
// record consistent (the two legacy name fields, seating, unique display
// names, lookups), the local player id and the per-seat BIOS offers.
//
// The file is the host's lobby, shared with the instances started in the
// same folder, which read it every frame and change it too. It is replaced
// whole by a rename (a reader never sees half a file), changed only under
// its advisory lock (no change is lost between a read and the write after
// it), and readable by its owner only, since it holds the lobby password.
#include "net/lan/lan_internal.h"

#include "config/atomic_file.h"
#include "config/regular_file.h"
#include "net/onet/onet.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>

namespace {

constexpr const char* kLanStateFileName = "netplay_lan_lobby.txt";
// Names arrive in datagrams of at most 1,535 bytes; no real file comes near.
constexpr size_t kLanStateFileMaxBytes = 1 << 20;
// A holder of the lock only reads and writes a small file; one that keeps it
// longer (a stopped process) must not freeze the UI thread.
constexpr uint64_t kLanLockWaitMs = 500;

// Lines of a text: a line ends at "\n" (taken away) or at the end of the
// text; the empty rest after a final "\n" is no line.
class Lines {
public:
    explicit Lines(const std::string& text) : text_(text) {}
    bool next(std::string* line)
    {
        if (at_ >= text_.size()) return false;
        const size_t end = text_.find('\n', at_);
        const size_t stop = end == std::string::npos ? text_.size() : end;
        line->assign(text_, at_, stop - at_);
        at_ = end == std::string::npos ? text_.size() : end + 1;
        return true;
    }
    std::string next_or_empty()
    {
        std::string line;
        next(&line);
        return line;
    }
    std::string rest() const { return text_.substr(at_); }

private:
    const std::string& text_;
    size_t at_ = 0;
};

int32_t decimal(const std::string& text)
{
    const long v = strtol(text.c_str(), nullptr, 10);
    return v < INT32_MIN ? INT32_MIN : v > INT32_MAX ? INT32_MAX : int32_t(v);
}

int seat_limit(const AeLanLobbyState& st)
{
    return st.slot_count < kLanMaxSeats ? st.slot_count : kLanMaxSeats;
}

} // namespace

bool g_lnch_remote_lan = false;
AeLanLobbyState g_lnch_remote_lan_state;
std::string g_lnch_lan_player_id;
LanSlotBios g_lnch_lan_slot_bios[kLanMaxSeats] = {kLanSlotBiosUnknown, kLanSlotBiosUnknown, kLanSlotBiosUnknown,
                                                  kLanSlotBiosUnknown, kLanSlotBiosUnknown, kLanSlotBiosUnknown,
                                                  kLanSlotBiosUnknown, kLanSlotBiosUnknown};
const char* g_lan_urandom_path = "/dev/urandom";
const char* g_lan_state_folder = nullptr;

std::string ae_np_lan_file(void)
{
    if (g_lan_state_folder && g_lan_state_folder[0])
        return (std::filesystem::path(g_lan_state_folder) / kLanStateFileName).string();
    std::error_code ec;
    const std::filesystem::path cwd = std::filesystem::current_path(ec);
    return (ec ? std::filesystem::path(kLanStateFileName) : cwd / kLanStateFileName).string();
}

// ---- the record's rules -------------------------------------------------------------

void ae_np_lan_sync_legacy_names(AeLanLobbyState* st)
{
    if (!st) return;
    if (st->slot_count < 2) st->slot_count = 2;
    if (st->slot_count > kLanMaxSeats) st->slot_count = kLanMaxSeats;
    if (uint32_t(st->host_slot) >= uint32_t(st->slot_count)) st->host_slot = 0;
    std::string& host_seat = st->member_names[st->host_slot];
    if (!host_seat.empty())
        st->host_name = host_seat;
    else if (!st->host_name.empty())
        host_seat = st->host_name;
    st->guest_name.clear();
    for (int i = 0; i < st->slot_count; ++i) {
        if (i != st->host_slot && !st->member_names[i].empty()) {
            st->guest_name = st->member_names[i];
            break;
        }
    }
}

int ae_np_lan_member_count(const AeLanLobbyState& st)
{
    int n = 0;
    for (int i = 0; i < seat_limit(st); ++i)
        if (!st.member_names[i].empty()) ++n;
    return n;
}

int ae_np_lan_find_slot_by_id(const AeLanLobbyState& st, const std::string& id)
{
    if (id.empty() || st.slot_count < 1) return -1;
    for (int i = 0; i < seat_limit(st); ++i)
        if (st.member_ids[i] == id) return i;
    return -1;
}

int ae_np_lan_find_guest_slot_by_name(const AeLanLobbyState& st, const std::string& name)
{
    if (name.empty() || st.slot_count < 1) return -1;
    for (int i = 0; i < seat_limit(st); ++i)
        if (i != st.host_slot && st.member_names[i] == name) return i;
    return -1;
}

std::string ae_np_lan_unique_display_name(const AeLanLobbyState& st, const char* wanted, int ignore_seat)
{
    const std::string base = wanted && wanted[0] ? wanted : "Player";
    auto taken = [&](const std::string& name) {
        for (int i = 0; i < seat_limit(st); ++i)
            if (i != ignore_seat && st.member_names[i] == name) return true;
        return false;
    };
    if (st.slot_count < 1 || !taken(base)) return base;
    // A long name gives up its end, not the number, to stay within 95
    // characters: candidates cut to one text would never end the search.
    for (int k = 2;; ++k) {
        const std::string suffix = " (" + std::to_string(k) + ")";
        const std::string candidate = base.substr(0, kLanDisplayNameMax - suffix.size()) + suffix;
        if (!taken(candidate)) return candidate;
    }
}

int ae_np_lan_seat_guest(AeLanLobbyState* st, const std::string& id, const char* wanted)
{
    if (!st || id.empty()) return -1;
    const int seated = ae_np_lan_find_slot_by_id(*st, id);
    if (seated >= 0) {
        if (seated == st->host_slot) return -1;
        st->member_names[seated] = ae_np_lan_unique_display_name(*st, wanted, seated);
        return seated;
    }
    if (st->slot_count < 1) return -1;
    for (int i = 0; i < seat_limit(*st); ++i) {
        if (i == st->host_slot || !st->member_names[i].empty()) continue;
        st->member_ids[i] = id;
        st->member_names[i] = ae_np_lan_unique_display_name(*st, wanted, -1);
        return i;
    }
    return -1;
}

// ---- the file ---------------------------------------------------------------------

std::string ae_np_lan_state_text(const AeLanLobbyState& record)
{
    AeLanLobbyState st = record;
    ae_np_lan_sync_legacy_names(&st);
    std::string text;
    auto line = [&](const std::string& value) {
        text += value;
        text += '\n';
    };
    line(st.lobby_name);
    line(st.game_name);
    line(st.endpoint);
    line(st.host_name);
    line(st.guest_name);
    line(st.started ? "1" : "0");
    line(std::to_string(st.host_slot));
    line(st.password);
    line(std::to_string(st.session_id ? st.session_id : 1));
    line(std::to_string(st.slot_count));
    for (int i = 0; i < seat_limit(st); ++i) line(st.member_names[i]);
    for (int i = 0; i < seat_limit(st); ++i) line(st.member_ids[i]);
    return text;
}

namespace {

// Reads the record's lines; `lines` stops after the last of them.
void read_record(Lines& lines, AeLanLobbyState* st)
{
    *st = AeLanLobbyState{};
    st->lobby_name = lines.next_or_empty();
    st->game_name = lines.next_or_empty();
    st->endpoint = lines.next_or_empty();
    st->host_name = lines.next_or_empty();
    st->guest_name = lines.next_or_empty();
    const std::string started = lines.next_or_empty();
    const std::string host_slot = lines.next_or_empty();
    st->password = lines.next_or_empty();
    const std::string session = lines.next_or_empty();
    st->started = started == "1";
    st->host_slot = decimal(host_slot) < 1 ? 0 : decimal(host_slot);
    const uint32_t session_value = uint32_t(strtoul(session.c_str(), nullptr, 10));
    st->session_id = !session.empty() && session_value != 0 ? session_value : 1;

    std::string count;
    if (!lines.next(&count)) {
        // The older file of two seats: the host's and the guest's names.
        const bool host_second = st->host_slot == 1;
        st->member_names[host_second ? 1 : 0] = st->host_name;
        st->member_names[host_second ? 0 : 1] = st->guest_name;
    } else {
        const int32_t n = decimal(count);
        if (n >= 2 && n <= kLanMaxSeats) st->slot_count = n;
        for (int i = 0; i < st->slot_count; ++i) st->member_names[i] = lines.next_or_empty();
        for (int i = 0; i < st->slot_count; ++i) st->member_ids[i] = lines.next_or_empty();
    }
    ae_np_lan_sync_legacy_names(st);
}

// The START in what follows the record's lines; "" unless the record is started.
std::string start_after_record(const Lines& lines, const AeLanLobbyState& st)
{
    const std::string rest = lines.rest();
    return st.started && ae_np_lan_message(rest.data(), rest.size(), nullptr) == LanMessage::start ? rest : std::string();
}

} // namespace

void ae_np_lan_state_from_text(const std::string& text, AeLanLobbyState* st)
{
    Lines lines(text);
    read_record(lines, st);
}

std::string ae_np_lan_start_in_text(const std::string& text)
{
    Lines lines(text);
    AeLanLobbyState st;
    read_record(lines, &st);
    return start_after_record(lines, st);
}

bool ae_np_read_lan_state(AeLanLobbyState* st, std::string* start_message)
{
    if (!st) return false;
    if (start_message) start_message->clear();
    if (g_lnch_remote_lan) {
        *st = g_lnch_remote_lan_state;
        ae_np_lan_sync_legacy_names(st);
        return !st->endpoint.empty();
    }
    std::string text;
    if (!CorvalithV4::read_regular_file(ae_np_lan_file(), kLanStateFileMaxBytes, &text)) return false;
    Lines lines(text);
    read_record(lines, st);
    if (start_message) *start_message = start_after_record(lines, *st);
    return !st->endpoint.empty();
}

bool ae_np_write_lan_state(const AeLanLobbyState& st)
{
    if (g_lnch_remote_lan) {
        g_lnch_remote_lan_state = st;
        ae_np_lan_sync_legacy_names(&g_lnch_remote_lan_state);
        return true;
    }
    return CorvalithV4::write_private_file_atomic(ae_np_lan_file(), ae_np_lan_state_text(st));
}

bool ae_np_write_lan_state_started(const AeLanLobbyState& st, const char* start_message)
{
    if (g_lnch_remote_lan || !start_message) return ae_np_write_lan_state(st);
    return CorvalithV4::write_private_file_atomic(ae_np_lan_file(), ae_np_lan_state_text(st) + start_message);
}

LanStateLock::LanStateLock()
{
    if (g_lnch_remote_lan) return;
    const std::string path = ae_np_lan_file();
    const uint64_t give_up = onet_os_monotonic_ms() + kLanLockWaitMs;
    for (;;) {
        const int fd = CorvalithV4::open_regular_file(path);
        if (fd < 0) return;
        if (flock(fd, LOCK_EX | LOCK_NB) == 0) {
            struct stat held, current;
            if (fstat(fd, &held) == 0 && stat(path.c_str(), &current) == 0 && held.st_dev == current.st_dev &&
                held.st_ino == current.st_ino) {
                fd_ = fd;
                return;
            }
            close(fd); // replaced while we waited: lock the file that is there now
            continue;
        }
        const int err = errno;
        close(fd);
        if (err != EWOULDBLOCK || onet_os_monotonic_ms() >= give_up) return;
        usleep(1000);
    }
}

LanStateLock::~LanStateLock()
{
    if (fd_ >= 0) close(fd_);
}

void ae_np_lan_atexit_cleanup(void)
{
    if (!g_lnch_hosting_lan) return;
    unlink(ae_np_lan_file().c_str());
    g_lnch_hosting_lan = false;
}

void ae_np_lan_register_atexit(void)
{
    static bool registered = false;
    if (registered) return;
    registered = atexit(ae_np_lan_atexit_cleanup) == 0;
}

// ---- the local player id ----------------------------------------------------------

const std::string& ae_np_lan_local_player_id(void)
{
    if (!g_lnch_lan_player_id.empty()) return g_lnch_lan_player_id;
    if (g_lc.player_id[0]) {
        g_lnch_lan_player_id = g_lc.player_id;
        return g_lnch_lan_player_id;
    }
    uint8_t b[16];
    size_t got = 0;
    const int fd = open(g_lan_urandom_path, O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        while (got < sizeof b) {
            const ssize_t n = read(fd, b + got, sizeof b - got);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            got += size_t(n);
        }
        close(fd);
    }
    if (got < sizeof b) {
        timespec ts{};
        clock_gettime(CLOCK_MONOTONIC, &ts);
        const uint64_t counter = uint64_t(ts.tv_sec) * 1000000000u + uint64_t(ts.tv_nsec);
        uint64_t state = (uint64_t(reinterpret_cast<uintptr_t>(&g_lnch_lan_player_id)) << 32) ^ ae_np_lan_ticks() ^
                         (counter << 17);
        for (uint8_t& byte : b) {
            state = state * 6364136223846793005ull + 1;
            byte = uint8_t(state >> 56);
        }
    }
    char text[37];
    snprintf(text, sizeof text, "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[0], b[1],
             b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
    g_lnch_lan_player_id = text;
    return g_lnch_lan_player_id;
}

// ---- BIOS offers -------------------------------------------------------------------

void ae_np_refresh_bios_offer(const char*)
{
    // This build always offers the OpenBIOS image it comes with.
    g_lc.bios_offer = LobbyBiosOffer{1, 1, 0, 1};
}

LanSlotBios ae_np_lan_known_bios(int prefer_openbios, int can_openbios, int can_scph1001)
{
    LanSlotBios b{1, prefer_openbios != 0, can_openbios != 0, can_scph1001 != 0};
    if (!b.can_openbios && !b.can_scph1001) b.can_openbios = 1;
    return b;
}

void ae_np_lan_sync_local_slot_bios(void)
{
    ae_np_refresh_bios_offer(nullptr);
    int seat = g_lnch_lan_my_slot;
    if (g_lnch_hosting_lan) {
        AeLanLobbyState st;
        if (!ae_np_read_lan_state(&st)) return;
        seat = st.host_slot;
    }
    const LobbyBiosOffer& offer = g_lc.bios_offer;
    if (seat < 0 || seat >= kLanMaxSeats || !offer.present) return;
    g_lnch_lan_slot_bios[seat] = ae_np_lan_known_bios(offer.prefer_openbios, offer.can_openbios, offer.can_scph1001);
}
