// The LAN lobby's text protocol over UDP: every datagram is one message, a
// header line "ZUBL<generation> <NAME>" and payload lines, each line ended by
// "\n". This file writes every message a LAN lobby sends and reads every one
// it receives, as pure functions of texts and records; which socket sends
// what, and what a host or a guest does on receipt, is lan_lobby.cpp's.
//
// Receivers append a NUL to the bytes they received and read a C text. A
// number that does not parse reads as 0 (atoi and strtoul semantics).
#include "net/lan/lan_internal.h"

#include "net/lobby/lobby_internal.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// One row ties leading bytes to a message kind. Texts ending in "\n" demand the complete header
// line; PING, BROWSE and PONG match as bare prefixes, so their payload still holds whatever
// follows the word, its "\n" included.
struct LanHeader {
    LanMessage kind;
    const char* text; // the leading bytes compared; the payload follows them
};

// In the order receivers check them; any other datagram is ignored.
constexpr LanHeader kLanHeaders[] = {
    {LanMessage::ping, "ZUBL1 PING"},           {LanMessage::browse, "ZUBL1 BROWSE"},
    {LanMessage::join, "ZUBL3 JOIN\n"},         {LanMessage::join_older, "ZUBL1 JOIN\n"},
    {LanMessage::leave, "ZUBL3 LEAVE\n"},       {LanMessage::leave_older, "ZUBL1 LEAVE\n"},
    {LanMessage::update4, "ZUBL4 UPDATE\n"},    {LanMessage::update3, "ZUBL3 UPDATE\n"},
    {LanMessage::update2, "ZUBL2 UPDATE\n"},    {LanMessage::update1, "ZUBL1 UPDATE\n"},
    {LanMessage::start, "ZUBL1 START\n"},       {LanMessage::kick, "ZUBL1 KICK\n"},
    {LanMessage::err, "ZUBL1 ERR\n"},           {LanMessage::pong, "ZUBL1 PONG"},
    {LanMessage::beacon, "ZUBL1 BEACON\n"},
};

// The lines of a received text. A line runs to its "\n" or to the end of the
// text; `ended` tells which. At the end of the text the next line is empty
// and not ended.
class TextLines {
public:
    // Keeps only the pointer and copies nothing, so the text must outlive the reader.
    explicit TextLines(const char* text) : p_(text) {}
    std::string next(bool* ended)
    {
        const char* nl = strchr(p_, '\n');
        const char* stop = nl ? nl : p_ + strlen(p_);
        std::string line(p_, size_t(stop - p_));
        // Steps past the "\n", or stays on the closing NUL so that further calls keep giving empty
        // lines. From "a\nb" come "a" (ended), "b" (not ended), then "" (not ended).
        p_ = nl ? nl + 1 : stop;
        *ended = nl != nullptr;
        return line;
    }
    // A line that must end with "\n"; false when it does not.
    bool closed(std::string* line)
    {
        // The line is stored even when false is returned, so callers that fail here must discard
        // what they collected.
        bool ended = false;
        *line = next(&ended);
        return ended;
    }
    // True as well right after the last "\n", since an ended final line leaves nothing behind it.
    bool at_end() const { return *p_ == '\0'; }
    const char* rest() const { return p_; }

private:
    const char* p_;
};

int number(const std::string& text)
{
    return atoi(text.c_str());
}

uint32_t unsigned_number(const std::string& text)
{
    return uint32_t(strtoul(text.c_str(), nullptr, 10));
}

// Skips the header by its length without comparing it, so the text must already have been
// recognised as this kind. A kind with no row gives the text back unchanged.
const char* payload_of(const char* text, LanMessage kind)
{
    for (const LanHeader& h : kLanHeaders)
        if (h.kind == kind) return text + strlen(h.text);
    return text;
}

// Appends at the end of the text in buf, cut to the buffer.
void append(char* buf, size_t size, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
void append(char* buf, size_t size, const char* fmt, ...)
{
    // The buffer must already hold a NUL-terminated text, because the write position is found by
    // measuring it.
    const size_t used = strlen(buf);
    // Nothing is added when only the NUL still fits, as with 9 characters in a buffer of 10.
    if (used + 1 >= size) return;
    va_list args;
    va_start(args, fmt);
    vsnprintf(buf + used, size - used, fmt, args);
    va_end(args);
}

// The header every roster generation shares: seat count, host seat, started
// and session, each a line that must end with "\n".
bool read_update_header(TextLines& lines, AeLanLobbyState* roster)
{
    std::string count, host, started, session;
    if (!lines.closed(&count) || !lines.closed(&host) || !lines.closed(&started) || !lines.closed(&session))
        return false;
    const int n = number(count);
    // Everything below 3, including an unparsable 0, becomes 2, and the top is kLanMaxSeats. Loops
    // over the seats rely on this bound to stay inside the member arrays.
    roster->slot_count = n < 3 ? 2 : n >= kLanMaxSeats ? kLanMaxSeats : n;
    const int h = number(host);
    // Checked against the corrected seat count, so it must come after it: with 2 seats, a host
    // seat of 5 turns into 0.
    roster->host_slot = h >= 0 && h < roster->slot_count ? h : 0;
    roster->started = number(started) != 0;
    const uint32_t s = unsigned_number(session);
    // Session 0 is never stored; the roster and beacon writers likewise send 1 in its place.
    roster->session_id = s == 0 ? 1 : s;
    // Clears the seats beyond slot_count too, so a roster that shrinks keeps no names from the
    // earlier one.
    for (int i = 0; i < kLanMaxSeats; ++i) {
        roster->member_names[i].clear();
        roster->member_ids[i].clear();
    }
    return true;
}

} // namespace

LanMessage ae_np_lan_message(const char* data, size_t length, const char** payload)
{
    for (const LanHeader& h : kLanHeaders) {
        const size_t n = strlen(h.text);
        // The length is tested first, so the comparison stays within the datagram and the data
        // needs no NUL here.
        if (length >= n && memcmp(data, h.text, n) == 0) {
            if (payload) *payload = data + n;
            return h.kind;
        }
    }
    // An unrecognised datagram hands back its whole text as the payload.
    if (payload) *payload = data;
    return LanMessage::none;
}

// ---- endpoints ---------------------------------------------------------------------

int ae_np_lan_endpoint_port(const std::string& endpoint)
{
    const size_t colon = endpoint.rfind(':');
    if (colon == std::string::npos) return kLanDefaultPort;
    const long port = strtol(endpoint.c_str() + colon + 1, nullptr, 10);
    return port >= 1 && port <= 65535 ? int(port) : kLanDefaultPort;
}

bool ae_np_lan_endpoint_address(const std::string& endpoint, sockaddr_in* out)
{
    const size_t colon = endpoint.rfind(':');
    const std::string host = colon == std::string::npos ? endpoint : endpoint.substr(0, colon);
    uint32_t ip = 0;
    // Fails before `out` is touched, so the caller's address survives a bad host part. A bad port
    // does not fail; it becomes the default.
    if (host.empty() || host.size() > 63 || !lobby_parse_dotted_quad(host.c_str(), &ip)) return false;
    *out = sockaddr_in{};
    out->sin_family = AF_INET;
    out->sin_addr.s_addr = htonl(ip);
    out->sin_port = htons(uint16_t(ae_np_lan_endpoint_port(endpoint)));
    return true;
}

std::string ae_np_lan_address_text(const sockaddr_in& address)
{
    char ip[INET_ADDRSTRLEN] = "";
    if (!inet_ntop(AF_INET, &address.sin_addr, ip, sizeof ip)) return "";
    // Gives the "ip:port" form that ae_np_lan_endpoint_address splits again at the last colon.
    return std::string(ip) + ":" + std::to_string(ntohs(address.sin_port));
}

bool ae_np_lan_same_address(const sockaddr_in& a, const sockaddr_in& b)
{
    // Both sides hold network byte order, so the raw fields compare directly; family and padding
    // play no part.
    return a.sin_addr.s_addr == b.sin_addr.s_addr && a.sin_port == b.sin_port;
}

std::string ae_np_lan_older_join_id(const sockaddr_in& from)
{
    char id[32];
    snprintf(id, sizeof id, "zubl1-%08x-%04x", unsigned(ntohl(from.sin_addr.s_addr)), unsigned(ntohs(from.sin_port)));
    return id;
}

// ---- writers -----------------------------------------------------------------------

int ae_np_lan_format_beacon(const AeLanLobbyState* st, char* buf, size_t size)
{
    if (!buf || !st) return -1;
    // The result is the length the full text needs, so a value of `size` or more means it was cut.
    // The password itself is not sent, only 1 or 0 for whether there is one.
    return snprintf(buf, size, "ZUBL1 BEACON\n%s\n%s\n%s\n%d\n%d\n%d\n%u\n%d\n%d\n%d\n",
                    st->lobby_name.empty() ? "LAN Lobby" : st->lobby_name.c_str(),
                    st->game_name.empty() ? "PSX" : st->game_name.c_str(), st->endpoint.c_str(),
                    ae_np_lan_member_count(*st), st->slot_count < 3 ? 2 : st->slot_count, st->password.empty() ? 0 : 1,
                    st->session_id ? st->session_id : 1, std::clamp(g_lnch_lobby_input_delay, 2, 20),
                    std::clamp(g_lnch_lobby_input_prediction, 2, 16), g_lnch_rollback ? 1 : 0);
}

int ae_np_lan_format_join(char* buf, size_t size, const std::string& id, const char* name, const char* password)
{
    const int n = snprintf(buf, size, "ZUBL3 JOIN\n%s\n%s\n%s\n", id.c_str(), name && name[0] ? name : "Player",
                           password ? password : "");
    // A cut text is returned without the BIOS lines, and the result, being at least `size`, tells
    // the caller so.
    if (n < 0 || size_t(n) >= size) return n;
    ae_np_append_lan_bios_join(buf, size);
    // Measured again because the BIOS lines were added after `n` was computed.
    return int(strlen(buf));
}

void ae_np_append_lan_bios_join(char* buf, size_t size)
{
    // Writes the three lines ae_np_parse_lan_bios_tail reads: the preferred BIOS, then one flag
    // for each of the two. With no offer present, it announces openbios alone.
    const LobbyBiosOffer& o = g_lc.bios_offer;
    if (o.present)
        append(buf, size, "%s\n%d\n%d\n", o.prefer_openbios ? "openbios" : "scph1001", o.can_openbios ? 1 : 0,
               o.can_scph1001 ? 1 : 0);
    else
        append(buf, size, "%s\n%d\n%d\n", "openbios", 1, 0);
}

int ae_np_lan_format_update3(const AeLanLobbyState& st, char* buf, size_t size)
{
    snprintf(buf, size, "ZUBL3 UPDATE\n%d\n%d\n%d\n%u\n", st.slot_count, st.host_slot, st.started ? 1 : 0,
             st.session_id ? st.session_id : 1);
    // An empty seat still writes its two lines, both empty, because the reader assigns seats by
    // position.
    for (int i = 0; i < std::min<int>(st.slot_count, kLanMaxSeats); ++i) {
        const size_t used = strlen(buf);
        // Tested before a seat is added, so the text may pass 1407 by that one seat's lines.
        if (used < 1 || used > 1407) break;
        append(buf, size, "%s\n%s\n", st.member_ids[i].c_str(), st.member_names[i].c_str());
    }
    return int(strlen(buf));
}

// `bios` needs an entry for each seat written, in the same order as the roster's seats.
int ae_np_lan_format_update4(const AeLanLobbyState& st, const LanSlotBios* bios, char* buf, size_t size)
{
    snprintf(buf, size, "ZUBL4 UPDATE\n%d\n%d\n%d\n%u\n", st.slot_count, st.host_slot, st.started ? 1 : 0,
             st.session_id ? st.session_id : 1);
    for (int i = 0; i < std::min<int>(st.slot_count, kLanMaxSeats); ++i) {
        const size_t used = strlen(buf);
        if (used < 1 || used > 1887) break;
        const LanSlotBios& b = bios[i];
        // Six lines per seat, in the order read_roster takes them. A known seat that prefers
        // openbios and can run only that ends in 1, 1, 1, 0.
        append(buf, size, "%s\n%s\n%d\n%d\n%d\n%d\n", st.member_ids[i].c_str(), st.member_names[i].c_str(),
               b.known ? 1 : 0, b.prefer_openbios ? 1 : 0, b.can_openbios ? 1 : 0, b.can_scph1001 ? 1 : 0);
    }
    return int(strlen(buf));
}

int ae_np_lan_format_start(char* buf, size_t size, uint32_t session_id, int input_delay, int input_prediction,
                           int rollback, const char* session_bios)
{
    // Delay and prediction go out as given; ae_np_lan_apply_start clamps them on receipt. Its line
    // numbers 1 to 5 follow this order.
    return snprintf(buf, size, "ZUBL1 START\n%u\n%d\n%d\n%d\n%s\n", session_id, input_delay, input_prediction,
                    rollback ? 1 : 0, session_bios && session_bios[0] ? session_bios : "openbios");
}

int ae_np_lan_format_leave(char* buf, size_t size, const std::string& id)
{
    return snprintf(buf, size, "ZUBL3 LEAVE\n%s\n", id.c_str());
}

// ---- readers -----------------------------------------------------------------------

bool ae_np_parse_lan_bios_tail(const char* tail, LanSlotBios* out)
{
    if (!tail || !out) return false;
    TextLines lines(tail);
    bool ended = false;
    const std::string preferred = lines.next(&ended);
    if (preferred != "openbios" && preferred != "scph1001") return false;
    // Both flags must be present, though the last may lack its "\n": "openbios\n1\n0" reads,
    // "openbios\n1\n" does not.
    if (lines.at_end()) return false;
    const std::string can_openbios = lines.next(&ended);
    if (lines.at_end()) return false;
    const std::string can_scph1001 = lines.next(&ended);
    *out = ae_np_lan_known_bios(preferred == "openbios", number(can_openbios), number(can_scph1001));
    return true;
}

bool ae_np_lan_read_join(const char* text, const sockaddr_in& from, LanJoinRequest* out)
{
    const char* payload = nullptr;
    const LanMessage kind = ae_np_lan_message(text, strlen(text), &payload);
    if (kind != LanMessage::join && kind != LanMessage::join_older) return false;
    TextLines lines(payload);
    // Filled aside and copied out at the end, so a refused JOIN leaves `out` as it was.
    LanJoinRequest r;
    bool ended = false;
    if (kind == LanMessage::join) {
        if (!lines.closed(&r.id) || !lines.closed(&r.name)) return false;
        r.password = lines.next(&ended);
        // A missing or malformed BIOS tail does not refuse the JOIN; it only leaves the sender's
        // BIOS unknown.
        if (!ended || !ae_np_parse_lan_bios_tail(lines.rest(), &r.bios)) r.bios = kLanSlotBiosUnknown;
    } else {
        if (!lines.closed(&r.name)) return false;
        r.password = lines.next(&ended);
        r.id = ae_np_lan_older_join_id(from);
    }
    // Too long an id refuses the JOIN instead of being cut like the name, since a shortened id
    // would no longer equal the sender's own.
    if (r.id.size() > size_t(kLanMemberIdMax)) return false;
    if (r.name.size() > size_t(kLanDisplayNameMax)) {
        // Backs up while the first dropped byte is a UTF-8 continuation byte, so no character is
        // split. With a limit of 4, "abcé" (5 bytes) would have its second "é" byte at index 4, so
        // the cut moves to 3 and leaves "abc".
        size_t cut = kLanDisplayNameMax;
        while (cut > 0 && (static_cast<unsigned char>(r.name[cut]) & 0xC0) == 0x80) --cut;
        r.name.resize(cut);
    }
    *out = r;
    return true;
}

std::string ae_np_lan_read_leave(const char* text)
{
    const char* payload = nullptr;
    ae_np_lan_message(text, strlen(text), &payload);
    TextLines lines(payload);
    bool ended = false;
    // Gives the first payload line whether or not it is ended, and an empty id when there is none.
    return lines.next(&ended);
}

namespace {

// The rosters of generations 4, 3 and 2: the shared header, then per seat
// what the generation carries (4: id, name and the four BIOS flags, each line
// ended; 3: an ended id line and a name; 2: a name). The roster is replaced
// only when the whole text reads.
bool read_roster(const char* text, LanMessage generation, AeLanLobbyState* roster, LanSlotBios* bios)
{
    if (!text || !roster) return false;
    TextLines lines(payload_of(text, generation));
    // Starts from the current roster, so fields the message does not carry keep their values.
    AeLanLobbyState r = *roster;
    if (!read_update_header(lines, &r)) return false;
    for (int i = 0; i < r.slot_count; ++i) {
        bool ended = false;
        if (generation == LanMessage::update2) {
            // Missing lines read as empty names, so a generation 2 text with too few seats is
            // still accepted; generations 3 and 4 refuse one.
            r.member_names[i] = lines.next(&ended);
        } else if (generation == LanMessage::update3) {
            if (!lines.closed(&r.member_ids[i])) return false;
            r.member_names[i] = lines.next(&ended);
        } else {
            std::string known, prefer, can_openbios, can_scph1001;
            if (!lines.closed(&r.member_ids[i]) || !lines.closed(&r.member_names[i]) || !lines.closed(&known) ||
                !lines.closed(&prefer) || !lines.closed(&can_openbios) || !lines.closed(&can_scph1001))
                return false;
            // An unknown seat leaves its `bios` entry alone, so the caller must fill the array
            // beforehand. Generations 2 and 3 never touch it and may pass null.
            if (number(known) != 0)
                bios[i] = ae_np_lan_known_bios(number(prefer), number(can_openbios), number(can_scph1001));
        }
    }
    ae_np_lan_sync_legacy_names(&r);
    *roster = r;
    return true;
}

} // namespace

bool ae_np_lan_parse_zubl4_update(const char* text, AeLanLobbyState* roster, LanSlotBios* bios)
{
    // The offers are forgotten first: a roster that does not read leaves
    // them unknown.
    for (int i = 0; i < kLanMaxSeats; ++i) bios[i] = kLanSlotBiosUnknown;
    // read_roster writes offers seat by seat and may fail midway, so they gather here and reach
    // the caller only once the whole text has read.
    LanSlotBios read[kLanMaxSeats];
    for (LanSlotBios& b : read) b = kLanSlotBiosUnknown;
    if (!read_roster(text, LanMessage::update4, roster, read)) return false;
    for (int i = 0; i < kLanMaxSeats; ++i) bios[i] = read[i];
    return true;
}

bool ae_np_lan_parse_zubl3_update(const char* text, AeLanLobbyState* roster)
{
    return read_roster(text, LanMessage::update3, roster, nullptr);
}

bool ae_np_lan_parse_zubl2_update(const char* text, AeLanLobbyState* roster)
{
    return read_roster(text, LanMessage::update2, roster, nullptr);
}

bool ae_np_lan_apply_zubl1_update(const char* text, AeLanLobbyState* roster)
{
    TextLines lines(payload_of(text, LanMessage::update1));
    std::string host, guest, marker;
    // The roster is written only after these three lines are in, so a short text changes nothing.
    // The started line may be missing and then reads as 0.
    if (!lines.closed(&host) || !lines.closed(&guest) || !lines.closed(&marker)) return false;
    bool ended = false;
    const std::string started = lines.next(&ended);
    roster->host_name = host;
    roster->guest_name = guest;
    // Marker 1 puts the host in seat 1 and the guest in seat 0; other values do the reverse.
    roster->host_slot = number(marker) == 1 ? 1 : 0;
    roster->started = number(started) != 0;
    roster->slot_count = 2;
    for (int i = 0; i < kLanMaxSeats; ++i) {
        roster->member_names[i].clear();
        roster->member_ids[i].clear();
    }
    roster->member_names[roster->host_slot] = host;
    roster->member_names[1 - roster->host_slot] = guest;
    return true;
}

void ae_np_lan_apply_start(const char* text, AeLanLobbyState* roster)
{
    // Set before anything is read, so a START with an empty payload still starts the lobby.
    roster->started = true;
    TextLines lines(payload_of(text, LanMessage::start));
    bool ended = false;
    const std::string session = lines.next(&ended);
    // A missing or zero session keeps the number the roster already has.
    if (!session.empty() && unsigned_number(session) != 0) roster->session_id = unsigned_number(session);
    // With no "\n" after the session nothing can follow, so the launch settings and session BIOS
    // stay as they are.
    if (!ended) return;
    std::string bios = "openbios";
    // Lines 2 to 5 are there one after another while each earlier line ended
    // and something follows it.
    for (int line = 2; line <= 5 && ended && !lines.at_end(); ++line) {
        const std::string value = lines.next(&ended);
        // An empty line keeps the current setting but still counts. "7\n25\n\n1\nscph1001\n" gives
        // session 7, delay 20 after clamping, the old prediction, rollback on and scph1001.
        if (value.empty()) continue;
        switch (line) {
        case 2: g_lnch_lobby_input_delay = std::clamp(number(value), 2, 20); break;
        case 3: g_lnch_lobby_input_prediction = std::clamp(number(value), 2, 16); break;
        case 4: g_lnch_rollback = number(value) != 0; break;
        default: bios = value; break;
        }
    }
    // Cleared first, so a BIOS name other than the two accepted leaves it empty, while a START
    // without that line selects openbios.
    g_lnch_session_bios[0] = '\0';
    if (bios == "openbios" || bios == "scph1001") lobby_copy(g_lnch_session_bios, sizeof g_lnch_session_bios, bios.c_str());
}

bool ae_np_lan_err_is_bad_password(const char* text)
{
    // Compares only the first 12 characters, so an ended line or further text after the word still
    // matches.
    return strncmp(payload_of(text, LanMessage::err), "bad_password", 12) == 0;
}
