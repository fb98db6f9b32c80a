// The requests the lobby client sends: fixed JSON templates with their members
// in a fixed order and no white space, string values escaped by one rule, the
// match_caps member, and the choice of the BIOS every peer of a match runs.
// Requests never wait for an answer; the server's messages arrive through the
// pump.
#include "net/lobby/lobby_internal.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

extern "C" {

// The host's start-up owns the lobby size; this default serves programs
// built without it.
__attribute__((weak)) int g_lobby_max_slots = 2;

} // extern "C"

namespace {

// Formats in two passes: the first vsnprintf only measures, the second writes. A template that
// fails to format or comes out empty gives an empty string.
std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string format(const char* fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    // The measuring pass uses up args, so the writing pass needs its own copy, taken before the
    // first is read.
    va_list again;
    va_copy(again, args);
    const int n = vsnprintf(nullptr, 0, fmt, args);
    va_end(args);
    std::string out(n > 0 ? size_t(n) : 0, '\0');
    // The size passed is n + 1 because vsnprintf also writes a terminator. It lands on the null
    // that std::string already keeps after its n characters.
    if (n > 0) vsnprintf(out.data(), size_t(n) + 1, fmt, again);
    va_end(again);
    return out;
}

const char* boolean(int value)
{
    return value ? "true" : "false";
}

bool connected()
{
    return g_lc.connected && g_lc.sock >= 0;
}

bool is_session_bios(const char* text)
{
    return strcmp(text, "openbios") == 0 || strcmp(text, "scph1001") == 0;
}

// The language keeps [0-9A-Za-z_-], at most 15 characters; "en" when nothing is left.
std::string sanitised_language(const char* text)
{
    std::string out;
    // The limit counts characters kept, not characters read: "pt BR!" becomes "ptBR". What remains
    // needs no JSON escaping.
    for (const char* p = text; *p && out.size() < 15; ++p) {
        const char c = *p;
        if ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || c == '-')
            out += c;
    }
    return out.empty() ? "en" : out;
}

// Formats text into a field of `size` bytes: false when it would be cut.
bool fits(const std::string& text, size_t size)
{
    return text.size() < size;
}

} // namespace

// Gives the body of a JSON string without its quotes. Null text yields an empty string, which lets
// callers pass an optional password straight through. The limit applies to the escaped length, so
// a quote or a newline costs two.
std::string lobby_escape(const char* text, size_t limit)
{
    std::string out;
    if (!text) return out;
    for (const char* p = text; *p && out.size() < limit; ++p) {
        const char c = *p;
        const char* pair = c == '\t' ? "\\t" : c == '\n' ? "\\n" : c == '\r' ? "\\r" : c == '"' ? "\\\"" : c == '\\' ? "\\\\" : nullptr;
        if (pair) {
            // An escape pair is never split, since a lone backslash would swallow the closing
            // quote. With a limit of 4, a pair still fits after 2 characters, but after 3 the loop
            // stops.
            if (limit != SIZE_MAX && out.size() + 1 >= limit) break;
            out += pair;
        } else if (static_cast<unsigned char>(c) >= 0x20) {
            // Other control characters are dropped. The unsigned comparison keeps UTF-8 bytes of
            // 0x80 and above, which are negative where char is signed.
            out += c;
        }
    }
    return out;
}

// The result starts with its own comma, so callers place it directly after the last member of an
// object. Null or invalid caps give an empty string, and the surrounding JSON stays well formed.
std::string append_match_caps_json(const LobbyMatchCaps* c)
{
    if (!c || !c->valid) return "";
    char bios[16];
    lobby_copy(bios, sizeof bios, c->session_bios);
    // The language and the BIOS go in unescaped because both are already restricted: one to a
    // small character set, the other to two known names. Any other BIOS name is sent as "".
    return format(",\"match_caps\":{\"v\":1,\"aspect_num\":%d,\"aspect_den\":%d,\"turbo_loads\":%s,\"bios_hle\":%s,"
                  "\"fast_boot\":%s,\"auto_skip_fmv\":%s,\"input_delay\":%d,\"input_prediction\":%d,"
                  "\"force_input_relay\":%s,\"force_turn\":%s,\"rollback\":%s,\"multitap_analog\":%s,"
                  "\"language\":\"%s\",\"session_bios\":\"%s\"}",
                  c->aspect_num, c->aspect_den, boolean(c->turbo_loads), boolean(c->bios_hle), boolean(c->fast_boot),
                  boolean(c->auto_skip_fmv), c->input_delay, c->input_prediction, boolean(c->force_input_relay),
                  boolean(c->force_turn), boolean(c->rollback), boolean(c->multitap_analog),
                  sanitised_language(c->language).c_str(), is_session_bios(bios) ? bios : "");
}

extern "C" {

void lobby_caps_empty(LobbyMatchCaps* caps)
{
    *caps = LobbyMatchCaps{};
    caps->aspect_num = 4;
    caps->aspect_den = 3;
    caps->input_delay = 2;
    caps->input_prediction = 4;
}

// The filter depends on the client's version. A version other than "dev" sends both game name and
// version; "dev" sends the name alone, or no filter when no name is set.
int queue_list_request(void)
{
    const char* v = lobby_client_version();
    std::string text;
    if (strcmp(v, "dev") != 0)
        text = format("{\"op\":\"list\",\"game_name\":\"%s\",\"game_version\":\"%s\"}",
                      lobby_escape(g_lc.game_name).c_str(), lobby_escape(v).c_str());
    else if (g_lc.game_name[0])
        text = format("{\"op\":\"list\",\"game_name\":\"%s\"}", lobby_escape(g_lc.game_name).c_str());
    else
        text = "{\"op\":\"list\"}";
    lobby_queue_text(text.c_str());
    return 0;
}

// The bind address is stored and the last error cleared before sending, so a refused request still
// changes those two. The game name, version and caps in g_lc change only once the request is
// queued.
int psx_lobby_create(const char* name, const char* game_name, const char* game_version, const char* password,
                     const char* host_bind, const LobbyMatchCaps* caps)
{
    if (!connected()) return -1;
    const bool named = game_name && game_name[0];
    const char* game = named ? game_name : g_lc.game_name[0] ? g_lc.game_name : "Game";
    const char* version = game_version && game_version[0] ? game_version : lobby_client_version();
    lobby_copy(g_lc.local_bind, sizeof g_lc.local_bind, host_bind && host_bind[0] ? host_bind : "0.0.0.0:7777");
    g_lc.last_error[0] = '\0';
    const bool with_caps = caps && caps->valid;
    const std::string text = format(
        "{\"op\":\"create\",\"name\":\"%s\",\"game_name\":\"%s\",\"game_version\":\"%s\",\"password\":\"%s\","
        "\"max_slots\":%d,\"host_bind\":\"%s\",\"display_name\":\"%s\",\"disc_fp\":\"%s\"%s}",
        lobby_escape(name && name[0] ? name : "Lobby").c_str(), lobby_escape(game).c_str(),
        lobby_escape(version).c_str(), lobby_escape(password).c_str(), g_lobby_max_slots,
        lobby_escape(g_lc.local_bind).c_str(), lobby_escape(g_lc.display_name[0] ? g_lc.display_name : "Host").c_str(),
        lobby_escape(g_lc.disc_fp).c_str(), with_caps ? append_match_caps_json(caps).c_str() : "");
    // The bound includes a terminator, so the longest accepted request is 1535 bytes.
    if (!fits(text, 1536)) return -1;
    // A request the full queue drops is refused: the launcher would wait for
    // an answer the server cannot send.
    if (lobby_queue_and_flush(text.c_str()) != 0) return -1;
    if (named) {
        // version may point into g_lc itself, so it is copied aside before the fields there are
        // overwritten.
        char sent_version[sizeof g_lc.game_version];
        lobby_copy(sent_version, sizeof sent_version, version);
        lobby_copy(g_lc.game_name, sizeof g_lc.game_name, game_name);
        lobby_copy(g_lc.game_version, sizeof g_lc.game_version, sent_version);
    }
    if (with_caps) g_lc.caps = *caps;
    return 0;
}

int psx_lobby_join(const char* lobby_id, const char* password, const char* guest_bind)
{
    if (!lobby_id || !connected()) return -1;
    // The fallback port differs from the 7777 used when creating, so a host and a guest on one
    // machine name different ports by default.
    lobby_copy(g_lc.local_bind, sizeof g_lc.local_bind, guest_bind && guest_bind[0] ? guest_bind : "0.0.0.0:7778");
    g_lc.last_error[0] = '\0';
    const std::string text = format(
        "{\"op\":\"join\",\"lobby_id\":\"%s\",\"password\":\"%s\",\"guest_bind\":\"%s\",\"display_name\":\"%s\","
        "\"game_name\":\"%s\",\"game_version\":\"%s\",\"disc_fp\":\"%s\"}",
        lobby_escape(lobby_id).c_str(), lobby_escape(password).c_str(), lobby_escape(g_lc.local_bind).c_str(),
        lobby_escape(g_lc.display_name[0] ? g_lc.display_name : "Guest").c_str(), lobby_escape(g_lc.game_name).c_str(),
        lobby_escape(lobby_client_version()).c_str(), lobby_escape(g_lc.disc_fp).c_str());
    // A join cut short would be broken JSON: one that cannot be queued whole is refused.
    if (!fits(text, kLobbyOutTextBytes)) return -1;
    return lobby_queue_and_flush(text.c_str()) == 0 ? 0 : -1;
}

// Works without a connection too: the result of queuing is ignored and the local room state is
// dropped either way.
int psx_lobby_leave(void)
{
    lobby_queue_and_flush("{\"op\":\"leave\"}");
    // The room's id, endpoints and last error stay for the launcher.
    lobby_leave_room();
    // The three positions are reset together, because a count that disagreed with head and tail
    // would describe entries that are not there.
    g_lc.sig_head = g_lc.sig_tail = g_lc.sig_count = 0;
    g_lc.sig_accept = 0;
    return 0;
}

int psx_lobby_kick(int slot)
{
    if (slot < 0 || slot > 7 || !connected() || !g_lc.in_lobby || !g_lc.is_host) return -1;
    // The formatted temporary lives until the whole expression ends, so the pointer stays valid
    // throughout the call.
    return lobby_queue_and_flush(format("{\"op\":\"kick\",\"slot\":%d}", slot).c_str()) == 0 ? 0 : -1;
}

int psx_lobby_move_member(int from_slot, int to_slot)
{
    if (from_slot < 0 || from_slot > 7 || to_slot < 0 || to_slot > 7 || from_slot == to_slot || !connected() ||
        !g_lc.in_lobby || !g_lc.is_host)
        return -1;
    const std::string text = format("{\"op\":\"move\",\"from_slot\":%d,\"to_slot\":%d}", from_slot, to_slot);
    return lobby_queue_and_flush(text.c_str()) == 0 ? 0 : -1;
}

int psx_lobby_set_match_caps(const LobbyMatchCaps* caps)
{
    // Invalid caps are refused here, whereas create and start leave them out: without the member
    // this request would have nothing to set.
    if (!caps || !caps->valid || !connected() || !g_lc.in_lobby || !g_lc.is_host) return -1;
    const std::string text = format("{\"op\":\"set_match_caps\"%s}", append_match_caps_json(caps).c_str());
    if (!fits(text, 896) || lobby_queue_and_flush(text.c_str()) != 0) return -1;
    g_lc.caps = *caps;
    return 0;
}

int psx_lobby_set_ready(int ready)
{
    if (!connected() || !g_lc.in_lobby) return -1;
    const LobbyBiosOffer& o = g_lc.bios_offer;
    // The BIOS offer travels with the ready flag, and only when one is present. Otherwise the
    // request carries the flag alone.
    const std::string text =
        o.present ? format("{\"op\":\"set_ready\",\"ready\":%s,\"bios_offer\":{\"v\":1,\"prefer\":\"%s\","
                           "\"can_openbios\":%s,\"can_scph1001\":%s}}",
                           boolean(ready), o.prefer_openbios ? "openbios" : "scph1001", boolean(o.can_openbios),
                           boolean(o.can_scph1001))
                  : format("{\"op\":\"set_ready\",\"ready\":%s}", boolean(ready));
    if (!fits(text, 384)) return -1;
    return lobby_queue_and_flush(text.c_str()) == 0 ? 0 : -1;
}

int psx_lobby_request_start(const LobbyMatchCaps* caps)
{
    if (!connected() || !g_lc.in_lobby || !g_lc.is_host) return -1;
    std::string member;
    LobbyMatchCaps copy{};
    const bool with_caps = caps && caps->valid;
    if (with_caps) {
        // The BIOS is settled in a copy, which leaves the caller's struct untouched. That same
        // copy is sent and then stored, so g_lc.caps holds the BIOS that was announced.
        copy = *caps;
        if (!copy.session_bios[0]) psx_lobby_settle_session_bios(copy.session_bios, sizeof copy.session_bios);
        member = append_match_caps_json(&copy);
    }
    const std::string text = format("{\"op\":\"start\"%s}", member.c_str());
    if (!fits(text, 896) || lobby_queue_and_flush(text.c_str()) != 0) return -1;
    if (with_caps) g_lc.caps = copy;
    return 0;
}

int psx_lobby_send_signal(int type, int flag, const char* text)
{
    if (!connected() || !g_lc.in_lobby) return -1;
    // The signal text is capped at 4094 bytes after escaping; longer text is cut, not refused.
    const std::string message = format(
        "{\"op\":\"signal\",\"lobby_id\":\"%s\",\"to_player_id\":\"\",\"type\":%d,\"flag\":%d,\"text\":\"%s\"}",
        lobby_escape(g_lc.lobby_id).c_str(), type, flag, lobby_escape(text, 4094).c_str());
    // An open WebSocket is written to directly; before that the message goes to the queue. Either
    // call's result is returned unchanged.
    if (g_lc.ws_open && g_lc.sock >= 0) return lobby_write_now(message.c_str());
    return lobby_queue_text(message.c_str());
}

// Picks "scph1001" only when everyone considered can run it, and "openbios" otherwise. The buffer
// needs 9 bytes: 8 characters and the terminator.
int psx_lobby_settle_session_bios(char* out, size_t size)
{
    if (!out || size < 9) return -1;
    out[0] = '\0';
    bool considered = false, unable = false, host_prefers_retail = false, prefers_openbios = false;
    auto consider = [&](const LobbyBiosOffer& o, bool counts_as_host) {
        considered = true;
        // A missing offer counts as being unable, so one silent member is enough to force
        // "openbios".
        if (!o.present || !o.can_scph1001) unable = true;
        if (o.present && o.prefer_openbios) prefers_openbios = true;
        if (o.present && counts_as_host && o.can_scph1001 && !o.prefer_openbios) host_prefers_retail = true;
    };
    for (int32_t i = 0; i < g_lc.member_count && i < int32_t(kLobbyMaxMembers); ++i) {
        const LobbySlot& s = g_lc.slots[i];
        // A slot with neither id nor name is empty and must not count as a member without an
        // offer.
        if (!s.player_id[0] && !s.display_name[0]) continue;
        const bool host = g_lc.host_player_id[0] && s.player_id[0] && strcmp(g_lc.host_player_id, s.player_id) == 0;
        consider(s.bios_offer, host);
    }
    // The local player may already have been counted through a slot. Considering the same offer
    // twice changes nothing, since the flags are only ever set.
    if (g_lc.bios_offer.present) consider(g_lc.bios_offer, g_lc.is_host != 0);
    // The host's wish for scph1001 outweighs a guest's for openbios. If all are able, a host
    // preferring scph1001 and a guest preferring openbios get "scph1001"; with the preferences
    // swapped they get "openbios". With nobody considered the result is "openbios".
    const bool retail = considered && !unable && (host_prefers_retail || !prefers_openbios);
    lobby_copy(out, size, retail ? "scph1001" : "openbios");
    return 0;
}

} // extern "C"
