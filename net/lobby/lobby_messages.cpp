// The lobby server's messages: a small searching JSON reader (the first
// quoted key followed by a colon anywhere in the text wins, nested objects
// included), the dispatch by "op", and the handlers that fill g_lc: the lobby
// list with its filters and carried-over latencies, the room and its members,
// the match caps, the session endpoints and relay mode, the checks that
// accept or refuse a launch, and the ring of inbound ICE signals. The reader
// is not a JSON parser; "\uXXXX" reads as "uXXXX", so servers send raw UTF-8.
#include "net/lobby/lobby_internal.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace {

// Just after the first `"key"` in text that a colon follows, else just after
// the first `"key"` at all, or null. A lobby or player named like a key
// ("has_password", "bios_offer") is a value: without the colon rule its name
// would stand for the key.
const char* find_key(const char* text, const char* key)
{
    // Null text or a null key counts as a missing key, so value_of and the json_get_* readers
    // above it need no null check of their own for text.
    if (!text || !key) return nullptr;
    const size_t key_length = strlen(key);
    const char* first = nullptr;
    // The walk tries every quote, closing ones too, because the reader does not track strings. A
    // match needs the key between two quotes, so a search for "slot" passes over "slots": after
    // the four letters comes "s" and not a quote.
    for (const char* p = strchr(text, '"'); p; p = strchr(p + 1, '"')) {
        // The order of the two tests matters: only when strncmp has matched the whole key is it
        // certain that the byte after the key still lies within the text.
        if (strncmp(p + 1, key, key_length) != 0 || p[1 + key_length] != '"') continue;
        const char* after = p + 2 + key_length;
        // The first hit is kept as a fallback while the search goes on for one that a colon
        // follows. In "name":"bios_offer","bios_offer":{..} the first hit is followed by a comma
        // and the second is returned.
        if (!first) first = after;
        const char* q = after;
        while (*q && isspace(static_cast<unsigned char>(*q))) ++q;
        if (*q == ':') return after;
    }
    return first;
}

// The first character of the key's value (after the ":" and white space), or
// null when the key or the ":" is missing.
const char* value_of(const char* text, const char* key)
{
    const char* after = find_key(text, key);
    if (!after) return nullptr;
    const char* colon = strchr(after, ':');
    if (!colon) return nullptr;
    const char* p = colon + 1;
    while (*p && isspace(static_cast<unsigned char>(*p))) ++p;
    return p;
}

// The end of the brace-counted object that starts at p ("{"): just after its
// closing "}", or the end of the text when it never closes (closed false).
// Braces inside strings are text: a lobby or player named "{" or "}" would
// otherwise swallow the rows after it or cut its own short.
const char* object_end(const char* p, bool* closed = nullptr)
{
    // Depth for {"a":{"b":1}} runs 1, 2, 1, 0, and the scan ends at the brace that brings it back
    // to 0. The caller must pass a p that stands on "{", since a "}" met first would take the
    // depth below 0.
    int depth = 0;
    bool in_string = false;
    for (; *p; ++p) {
        if (in_string) {
            // An escaped character is stepped over as a pair, so \" does not end the string. The
            // test of p[1] keeps a backslash at the very end of the text from carrying p past the
            // terminator.
            if (*p == '\\' && p[1]) ++p;
            else if (*p == '"') in_string = false;
            continue;
        }
        if (*p == '"') in_string = true;
        if (*p == '{') ++depth;
        if (*p == '}' && --depth == 0) {
            if (closed) *closed = true;
            return p + 1;
        }
    }
    if (closed) *closed = false;
    return p;
}

// One step of a walk over an array of objects: the text of the next object
// from p (cut to size-1 characters) into out, and the text after it; null
// when the array ends at "]" (*closed set) or with the text, also inside an
// object that never closes (the cut beginning of a longer message). Anything
// between objects is skipped.
const char* next_array_object(const char* p, char* out, size_t size, bool* closed = nullptr)
{
    while (*p && *p != ']' && *p != '{') ++p;
    // Written anew at each step, and false whenever an object was found, so after a loop it tells
    // how the last step ended: true at "]", false when the text ran out.
    if (closed) *closed = *p == ']';
    if (*p != '{') return nullptr;
    bool whole = false;
    const char* end = object_end(p, &whole);
    if (!whole) return nullptr;
    const size_t length = size_t(end - p);
    // Only the copy is cut: an object too long for out loses its last members, which then read as
    // missing keys, but the walk goes on from the object's real end.
    snprintf(out, size, "%.*s", int(length < size ? length : size - 1), p);
    return end;
}

bool endpoint_has_port(const char* endpoint)
{
    return !endpoint_port_is_zero(endpoint);
}

// Compares text alone and resolves nothing: the IPv6 loopback in its short form, anything that
// begins with "127.", or the exact lower-case "localhost". The host must not be null.
bool is_loopback_name(const char* host)
{
    return strcmp(host, "::1") == 0 || strncmp(host, "127.", 4) == 0 || strcmp(host, "localhost") == 0;
}

// A latency of -1 means none has been reported, so on_signal takes the first report for a slot
// whatever its value. Entering and leaving a room both come through here, which keeps one room's
// figures out of the next.
void rtt_reset()
{
    for (int32_t& rtt : g_lc.slot_rtt_ms) rtt = -1;
    g_lc.next_ping_ms = 0;
}

// ---- handlers ----------------------------------------------------------------------

void on_welcome(const char* text)
{
    json_get_str(text, "player_id", g_lc.player_id, sizeof g_lc.player_id);
    // The name is escaped because it goes inside a JSON string; a quote in it would otherwise end
    // the value early. Without a name no hello is sent at all.
    if (g_lc.display_name[0]) {
        char hello[256];
        snprintf(hello, sizeof hello, "{\"op\":\"hello\",\"display_name\":\"%s\"}",
                 lobby_escape(g_lc.display_name).c_str());
        lobby_queue_text(hello);
    }
    queue_list_request();
    // TURN credentials are asked for only on a live connection. The flag marks the request as
    // under way until on_turn_credentials clears it.
    if (g_lc.connected && g_lc.sock >= 0) {
        lobby_queue_text("{\"op\":\"get_turn_credentials\"}");
        g_lc.turn_requested = 1;
    }
}

// Everything held from an earlier answer is wiped before "ok" is looked at, so a refusal never
// leaves old credentials in use. The request flag is cleared on both outcomes, and
// lobby_turn_retry_later then decides when the next request may go out.
void on_turn_credentials(const char* text)
{
    const int ok = json_get_bool(text, "ok", 0);
    g_lc.turn_ok = 0;
    g_lc.stun_host[0] = g_lc.turn_host[0] = g_lc.turn_user[0] = g_lc.turn_pass[0] = '\0';
    g_lc.stun_port = g_lc.turn_port = 0;
    g_lc.turn_ttl_secs = 0;
    g_lc.turn_received_at = 0;
    g_lc.turn_requested = 0;
    if (!ok) {
        // Each failure puts the next request off, but only the first in a row returns true and is
        // logged, so a server without TURN does not fill the log.
        if (!lobby_turn_retry_later()) return;
        char error[64] = "";
        json_get_str(text, "error", error, sizeof error);
        fprintf(stderr,
                "psx_lobby: turn_credentials failed (%s) — online ICE requires Coturn (or PSX_NET_TURN_* / "
                "PSX_NET_ALLOW_STUN_ONLY=1)\n",
                error[0] ? lobby_printable(error).c_str() : "unknown");
        return;
    }
    json_get_str(text, "stun_host", g_lc.stun_host, sizeof g_lc.stun_host);
    json_get_str(text, "turn_host", g_lc.turn_host, sizeof g_lc.turn_host);
    json_get_str(text, "username", g_lc.turn_user, sizeof g_lc.turn_user);
    json_get_str(text, "password", g_lc.turn_pass, sizeof g_lc.turn_pass);
    // 3478 is the standard STUN and TURN port, and 86400 seconds is one day; both stand in only
    // when the server leaves the field out.
    g_lc.stun_port = json_get_int(text, "stun_port", 3478);
    g_lc.turn_port = json_get_int(text, "turn_port", 3478);
    g_lc.turn_ttl_secs = uint32_t(json_get_int(text, "ttl_secs", 86400));
    // An answer counts only with host, user and password all present. Otherwise turn_ok stays 0
    // although the fields that did arrive are kept, and the retry wait grows as after a refusal.
    // Success clears that wait.
    if (g_lc.turn_host[0] && g_lc.turn_user[0] && g_lc.turn_pass[0]) {
        g_lc.turn_ok = 1;
        g_lc.turn_received_at = int64_t(time(nullptr));
        g_turn_retry_at_ms = g_turn_retry_delay_ms = 0;
        fprintf(stderr, "psx_lobby: turn_credentials ok stun=%s:%d turn=%s:%d user=%s ttl=%us\n",
                g_lc.stun_host[0] ? lobby_printable(g_lc.stun_host).c_str() : "(none)", g_lc.stun_port,
                lobby_printable(g_lc.turn_host).c_str(), g_lc.turn_port, lobby_printable(g_lc.turn_user).c_str(),
                g_lc.turn_ttl_secs);
    } else if (lobby_turn_retry_later()) {
        fprintf(stderr, "psx_lobby: turn_credentials ok but incomplete fields\n");
    }
}

// What identifies a row of the previous list, together with its latency. on_lobby_list overwrites
// the rows in place, so this copy is what the new rows and the pings under way are matched
// against.
struct OldRow {
    char lobby_id[40];
    char host_endpoint[64];
    char lan[256];
    int32_t rtt_ms;
};

// Folds the LAN endpoints into one text, "a:1|b:2" for two of them, so that two rows compare with
// a single strcmp. The order counts: the same endpoints listed the other way round make a
// different text. A long text is cut to the buffer, which is 256 bytes wherever two are compared,
// so both sides are cut alike.
void join_lan(const LobbyListEntry& row, char* out, size_t size)
{
    std::string joined;
    for (int32_t i = 0; i < row.lan_endpoint_count; ++i) {
        if (!row.lan_endpoints[i][0]) continue;
        if (!joined.empty()) joined += '|';
        joined += row.lan_endpoints[i];
    }
    lobby_copy(out, size, joined.c_str());
}

// The quoted strings of "lan_endpoints": [..] inside one entry.
void read_lan_endpoints(const char* entry, LobbyListEntry& row)
{
    const char* key = find_key(entry, "lan_endpoints");
    const char* p = key ? strchr(key, '[') : nullptr;
    if (!p) return;
    ++p;
    // Stops at the row's capacity; further endpoints in the message are ignored. Empty strings
    // take no place in the row. Anything other than a quoted string after the commas and white
    // space, "]" included, ends the list.
    while (row.lan_endpoint_count < int32_t(kLobbyLanEndpoints)) {
        while (*p == ',' || isspace(static_cast<unsigned char>(*p))) ++p;
        if (*p != '"') return;
        ++p;
        char endpoint[64];
        size_t n = 0;
        while (*p && *p != '"' && n < sizeof endpoint - 1) endpoint[n++] = *p++;
        endpoint[n] = '\0';
        if (n > 0) lobby_copy(row.lan_endpoints[row.lan_endpoint_count++], 64, endpoint);
        if (*p != '"') return; // cut at 63 characters (or the text ended): the list ends here
        ++p;
    }
}

// The new row that is the old row's lobby (same id and endpoints), or -1.
int32_t same_lobby_in_new_list(const OldRow& was)
{
    // A row without an id can't be told from another such row, so it matches nothing.
    if (!was.lobby_id[0]) return -1;
    for (int32_t j = 0; j < g_lc.lobby_count; ++j) {
        const LobbyListEntry& row = g_lc.lobbies[j];
        if (strcmp(row.lobby_id, was.lobby_id) != 0 || strcmp(row.host_endpoint, was.host_endpoint) != 0) continue;
        char lan[256];
        join_lan(row, lan, sizeof lan);
        if (strcmp(lan, was.lan) == 0) return j;
    }
    return -1;
}

// The sweep's pings name the rows of the list they were sent for; a list that
// comes while they are out may order the lobbies otherwise, so each follows
// its lobby into the new list (or is forgotten with it): an answer must not
// give its round trip to whichever lobby now has the row.
void follow_pings_to_new_rows(const OldRow* old, int32_t old_count)
{
    // With no sweep under way the index table holds nothing that is still awaited.
    if (!g_list_rtt_active) return;
    for (int i = 0; i < g_list_rtt_pend_count; ++i) {
        const int32_t was = g_list_rtt_lobby_idx[i];
        // old[was] may be read only for an index within the snapshot. An index of -1, left by an
        // earlier list that had dropped the lobby, stays -1. Example: a ping sent for row 0 whose
        // lobby is now third gets index 2.
        const int32_t now = was >= 0 && was < old_count ? same_lobby_in_new_list(old[was]) : -1;
        g_list_rtt_lobby_idx[i] = now;
        // A ping whose lobby has gone is no longer awaited, and its index of -1 names no row.
        if (now < 0) g_list_rtt_pend_active[i] = 0;
    }
}

// Runs in a fixed order: snapshot the old rows, rebuild the list in place, move the pings to the
// new rows, then decide on a sweep. The pings must move before lobby_list_rtt_start is called,
// while their indices still refer to the snapshot.
void on_lobby_list(const char* text)
{
    // The flag is used up by this list whatever it holds. When it was set, no latency is carried
    // over and the sweep is started with 1; otherwise known latencies are kept and a sweep is
    // started with 0, if at all.
    const bool fresh = g_list_rtt_on_next_list;
    g_list_rtt_on_next_list = false;
    OldRow old[kLobbyMaxLobbies];
    const int32_t old_count = g_lc.lobby_count < int32_t(kLobbyMaxLobbies) ? g_lc.lobby_count : int32_t(kLobbyMaxLobbies);
    for (int32_t i = 0; i < old_count; ++i) {
        lobby_copy(old[i].lobby_id, sizeof old[i].lobby_id, g_lc.lobbies[i].lobby_id);
        lobby_copy(old[i].host_endpoint, sizeof old[i].host_endpoint, g_lc.lobbies[i].host_endpoint);
        join_lan(g_lc.lobbies[i], old[i].lan, sizeof old[i].lan);
        old[i].rtt_ms = g_lc.lobbies[i].rtt_ms;
    }
    g_lc.lobby_count = 0;
    const char* key = find_key(text, "lobbies");
    const char* p = key ? strchr(key, '[') : nullptr;
    // A message without a list leaves no lobbies, so this call finds no match for any ping and
    // drops them all.
    if (!p) return follow_pings_to_new_rows(old, old_count);
    ++p;
    bool closed = false;
    char entry[1536];
    // The count is tested first: once the list is full no further object is read and closed stays
    // false, so a list cut by our own limit is handled below like one whose text was cut.
    while (g_lc.lobby_count < int32_t(kLobbyMaxLobbies) && (p = next_array_object(p, entry, sizeof entry, &closed))) {
        LobbyListEntry& row = g_lc.lobbies[g_lc.lobby_count];
        // A row is built in the first free place and counted only at the end of the loop. A
        // "continue" at one of the filters therefore leaves the place to the next entry, and this
        // reset clears what the rejected one wrote.
        row = LobbyListEntry{};
        row.rtt_ms = -1;
        json_get_str(entry, "lobby_id", row.lobby_id, sizeof row.lobby_id);
        json_get_str(entry, "name", row.name, sizeof row.name);
        json_get_str(entry, "game_name", row.game_name, sizeof row.game_name);
        json_get_str(entry, "game_version", row.game_version, sizeof row.game_version);
        // A client without a game name of its own takes the lobbies of every game.
        if (g_lc.game_name[0] && strcmp(row.game_name, g_lc.game_name) != 0) continue;
        // A "dev" client sees every version. For a client at 0.3.16, a row that says 0.3.15 is
        // skipped, while a row without a version is shown as "dev" and kept, because the
        // comparison is not reached for it.
        const char* v = lobby_client_version();
        if (!row.game_version[0])
            lobby_copy(row.game_version, sizeof row.game_version, "dev");
        else if (strcmp(v, "dev") != 0 && strcmp(row.game_version, v) != 0)
            continue;
        row.player_count = json_get_int(entry, "player_count", 0);
        row.max_slots = json_get_int(entry, "max_slots", 2);
        row.has_password = json_get_bool(entry, "has_password", 0);
        json_get_str(entry, "host_endpoint", row.host_endpoint, sizeof row.host_endpoint);
        read_lan_endpoints(entry, row);
        // The latency moves over only when id, host endpoint and LAN endpoints all agree. A lobby
        // that has changed its endpoints starts again at -1, since the old figure belongs to
        // another path.
        if (!fresh && old_count > 0 && row.lobby_id[0]) {
            char lan[256];
            join_lan(row, lan, sizeof lan);
            for (int32_t i = 0; i < old_count; ++i) {
                if (strcmp(old[i].lobby_id, row.lobby_id) == 0 && strcmp(old[i].host_endpoint, row.host_endpoint) == 0 &&
                    strcmp(old[i].lan, lan) == 0) {
                    row.rtt_ms = old[i].rtt_ms;
                    break;
                }
            }
        }
        ++g_lc.lobby_count;
    }
    follow_pings_to_new_rows(old, old_count);
    if (fresh) {
        lobby_list_rtt_start(1);
    } else if (closed) {
        // A list read to its "]" starts a sweep whenever it has rows and none is running. A
        // running sweep is left to finish, its pings having just been moved to the new rows.
        if (g_lc.lobby_count > 0 && !g_list_rtt_active) lobby_list_rtt_start(0);
    } else {
        // The list was cut short or is full: a sweep starts only if some row has an endpoint to
        // ping and no latency yet. One such row is enough, hence the break.
        for (int32_t i = 0; i < g_lc.lobby_count; ++i) {
            const LobbyListEntry& row = g_lc.lobbies[i];
            if (row.rtt_ms < 0 && (row.host_endpoint[0] || row.lan_endpoint_count > 0)) {
                lobby_list_rtt_start(0);
                break;
            }
        }
    }
}

// The order is binding. Caps come first because fill_peer_bind_from_join asks
// using_server_input_relay, which reads them. The caller must already have set the endpoints, the
// player counts and is_host. A message without "slots" empties the member list here, unlike in
// on_launch.
void room_read_caps_endpoints_slots(const char* text)
{
    ingest_match_caps_from_json(text);
    fill_peer_bind_from_join();
    parse_slots_array(text);
}

// Reads into a local buffer first, so a message that lacks the host's id, or has it empty, leaves
// the known one in place.
void read_host_player_id(const char* text)
{
    char host_id[40] = "";
    json_get_str(text, "host_player_id", host_id, sizeof host_id);
    if (host_id[0]) lobby_copy(g_lc.host_player_id, sizeof g_lc.host_player_id, host_id);
}

// What created and joined share: the room is entered (hosted or not) and its
// id, session, local slot and endpoints are read.
void enter_room(int host, const char* text)
{
    g_lc.in_lobby = 1;
    g_lc.is_host = host;
    g_lc.room_valid = 1;
    g_lc.all_ready = 0;
    g_lc.launch_pending = 0;
    rtt_reset();
    json_get_str(text, "lobby_id", g_lc.lobby_id, sizeof g_lc.lobby_id);
    g_lc.session_id = json_get_int(text, "session_id", 1);
    // Without a slot from the server the host takes 0 and a guest 1. parse_slots_array may still
    // correct this from the local player's own entry.
    g_lc.local_slot = json_get_int(text, "local_slot", host ? 0 : 1);
    json_get_str(text, "host_endpoint", g_lc.host_endpoint, sizeof g_lc.host_endpoint);
    json_get_str(text, "guest_endpoint", g_lc.guest_endpoint, sizeof g_lc.guest_endpoint);
}

void on_created(const char* text)
{
    enter_room(1, text);
    g_lc.player_count = 1;
    g_lc.max_slots = json_get_int(text, "max_slots", g_lobby_max_slots);
    g_lc.last_error[0] = '\0';
    // The creator is taken as host first; an id in the message then replaces that.
    if (g_lc.player_id[0]) lobby_copy(g_lc.host_player_id, sizeof g_lc.host_player_id, g_lc.player_id);
    read_host_player_id(text);
    room_read_caps_endpoints_slots(text);
    // A server that sends no members with its answer still leaves the creator in the room: one
    // entry is made from the local id and name, so the member list agrees with the player_count of
    // 1.
    if (g_lc.member_count == 0) {
        LobbySlot& s = g_lc.slots[0];
        s = LobbySlot{};
        lobby_copy(s.player_id, sizeof s.player_id, g_lc.player_id);
        lobby_copy(s.display_name, sizeof s.display_name, g_lc.display_name);
        g_lc.member_count = 1;
        g_lc.local_ready = 0;
    }
    // State 1 marks the host's endpoint as still to be advertised. The deadline bounds the wait
    // for TURN credentials: a room made at 10000 ms has it at 10500 ms.
    g_host_adv_state = 1;
    g_host_adv_deadline_ms = lobby_now_ms() + kLobbyHostAdvertiseWaitMs;
    lobby_lan_beacon_publish_update();
}

void on_joined(const char* text)
{
    enter_room(0, text);
    g_lc.player_count = json_get_int(text, "player_count", 2);
    g_lc.max_slots = json_get_int(text, "max_slots", 2);
    g_lc.last_error[0] = '\0';
    read_host_player_id(text);
    room_read_caps_endpoints_slots(text);
}

// Fields missing from an update fall into two groups. Counts and session id keep their current
// values, while a missing endpoint becomes empty and a missing all_ready reads as 0.
void on_lobby_update(const char* text)
{
    g_lc.in_lobby = 1;
    json_get_str(text, "host_endpoint", g_lc.host_endpoint, sizeof g_lc.host_endpoint);
    json_get_str(text, "guest_endpoint", g_lc.guest_endpoint, sizeof g_lc.guest_endpoint);
    g_lc.player_count = json_get_int(text, "player_count", g_lc.player_count);
    g_lc.max_slots = json_get_int(text, "max_slots", g_lc.max_slots);
    g_lc.session_id = json_get_int(text, "session_id", g_lc.session_id);
    g_lc.all_ready = json_get_bool(text, "all_ready", 0);
    read_host_player_id(text);
    // The role is worked out again at each update, so it follows when the server names another
    // host. It must be settled before the session endpoints are chosen below, because host and
    // guest choose differently. With either id unknown the role stays as it was.
    if (g_lc.host_player_id[0] && g_lc.player_id[0]) g_lc.is_host = strcmp(g_lc.host_player_id, g_lc.player_id) == 0;
    room_read_caps_endpoints_slots(text);
}

// Leaves the reason in last_error and clears the pending launch. It touches neither the launched
// flag nor the room, so the client stays a member.
void refuse_launch(const char* code)
{
    lobby_copy(g_lc.last_error, sizeof g_lc.last_error, code);
    g_lc.launch_pending = 0;
}

void on_launch(const char* text)
{
    // Outside a room a launch is stale: the player's leave crossed the host's
    // start, or no room of this client asked for it.
    if (!g_lc.in_lobby) return;
    json_get_str(text, "host_endpoint", g_lc.host_endpoint, sizeof g_lc.host_endpoint);
    json_get_str(text, "guest_endpoint", g_lc.guest_endpoint, sizeof g_lc.guest_endpoint);
    char relay[64] = "";
    json_get_str(text, "relay_endpoint", relay, sizeof relay);
    g_lc.player_count = json_get_int(text, "player_count", g_lc.player_count);
    g_lc.max_slots = json_get_int(text, "max_slots", g_lc.max_slots);
    g_lc.session_id = json_get_int(text, "session_id", g_lc.session_id);
    ingest_match_caps_from_json(text);
    // A relay endpoint with a usable port replaces both session endpoints and sets
    // force_input_relay, so fill_peer_bind_from_join binds to any port and takes the relay as the
    // peer. A port of 0 counts as no relay.
    if (relay[0] && endpoint_has_port(relay)) {
        char announced[64];
        // The rewrite works in place, so the announced text is saved first for the log line.
        lobby_copy(announced, sizeof announced, relay);
        if (rewrite_relay_endpoint_to_lobby_host(relay) == 1)
            fprintf(stderr, "psx_lobby: relay_endpoint %s → %s (WS peer/host)\n", lobby_printable(announced).c_str(),
                    lobby_printable(relay).c_str());
        lobby_copy(g_lc.host_endpoint, sizeof g_lc.host_endpoint, relay);
        lobby_copy(g_lc.guest_endpoint, sizeof g_lc.guest_endpoint, relay);
        // Caps that never came take their defaults: an aspect of 0:0 and a
        // prediction of 0 would reach the game.
        if (!g_lc.caps.valid) {
            lobby_caps_empty(&g_lc.caps);
            g_lc.caps.valid = 1;
        }
        g_lc.caps.force_input_relay = 1;
    } else if (g_lc.caps.valid) {
        // Clears a relay flag that the caps or an earlier launch had set, as this launch names no
        // relay. Two equal endpoints can still select relay mode in using_server_input_relay.
        g_lc.caps.force_input_relay = 0;
    }
    // Runs only now because it depends on the endpoints, counts and relay flag settled above; the
    // checks below judge the session_peer it fills.
    fill_peer_bind_from_join();
    // Without "slots" the room's members stay as they were: the game's
    // latency reports and ICE signals are matched against them.
    if (find_key(text, "slots")) parse_slots_array(text);

    const bool relay_mode = using_server_input_relay() != 0;
    // A player count below 2 is no basis for a match, so the room's size is used: 1 player in a
    // room of 4 gives 4. fill_peer_bind_from_join uses the same rule.
    const int n = g_lc.player_count < 2 ? g_lc.max_slots : g_lc.player_count;
    const bool peer_missing = !g_lc.session_peer[0] || endpoint_port_is_zero(g_lc.session_peer);
    char transport[24] = "";
    json_get_str(text, "transport", transport, sizeof transport);
    // Relay mode is judged first, so a launch with a usable relay goes through even if its
    // transport says "ice_p2p". In this mode only the peer is needed.
    if (relay_mode) {
        if (peer_missing) return refuse_launch("missing_endpoints");
    } else if (strcmp(transport, "ice_p2p") == 0) {
        fprintf(stderr, "psx_lobby: launch transport=ice_p2p refused — online lobbies require SFU (§108; upgrade "
                        "lobby server)\n");
        fflush(stderr);
        return refuse_launch("sfu_required");
    } else if (!g_lc.host_endpoint[0] || (!g_lc.is_host && peer_missing) ||
               (g_lc.is_host && n < 3 && !g_lc.guest_endpoint[0])) {
        // A direct launch needs the host's endpoint in any case. A guest also needs a peer with a
        // port, and the host of two needs the guest's endpoint. The host of three or more needs
        // none, as no single guest is its peer.
        return refuse_launch("missing_endpoints");
    }
    g_lc.last_error[0] = '\0';
    // Set before lobby_ice_rtt_close, which keeps the signal ring open only for a launch.
    g_lc.launch_pending = 1;
    g_lc.launched = 1;
    lobby_ice_rtt_close();
    onet_rtt_probe_close(&g_rtt_probe);
    // Signals gathered for the lobby's own probe are thrown away, so that whoever reads the ring
    // after the launch finds only what arrives from here on.
    g_lc.sig_head = g_lc.sig_tail = g_lc.sig_count = 0;
    g_lc.sig_accept = 1;
    // The room is no longer announced on the LAN, and an advertisement still pending is called
    // off.
    onet_lan_beacon_close(&g_lan_beacon_pub);
    g_host_adv_state = 0;
    g_host_adv_deadline_ms = 0;
}

// The member whose ICE signals the client takes: the peer its ICE probe talks
// to, a launched guest's host (its game talks to the host), or else the
// first other member. Another member's candidates or descriptions would
// steer the pair's agent.
const char* signal_peer()
{
    if (g_ice_rtt && g_ice_rtt_peer_id[0]) return g_ice_rtt_peer_id;
    if ((g_lc.launched || g_lc.launch_pending) && !g_lc.is_host && g_lc.host_player_id[0]) return g_lc.host_player_id;
    return lobby_peer_player_id();
}

void on_signal(const char* text)
{
    const int type = json_get_int(text, "type", 0);
    const int flag = json_get_int(text, "flag", 0);
    char body[kLobbySignalTextBytes] = "";
    json_get_str(text, "text", body, sizeof body);
    char sender[40] = "";
    json_get_str(text, "from_player_id", sender, sizeof sender);
    if (type == 100 || type == 101) return;
    // Type 102 carries a round trip in milliseconds as decimal text. It is handled before the peer
    // check, so a report from each member counts and not just from the one ICE partner.
    if (type == 102) {
        const int slot = member_slot_for_player(sender);
        const long long value = strtoll(body, nullptr, 10);
        // The slot is used as an index and comes from the server's member list, so its range is
        // checked here. This also drops the -1 of a sender who is not a member.
        if (slot >= 0 && slot <= 7 && value >= 0 && value <= 60000) {
            // Keeps the worst figure: reports of 40, 55 and 48 leave 55. It falls back to -1 only
            // through rtt_reset.
            if (g_lc.slot_rtt_ms[slot] < 0 || g_lc.slot_rtt_ms[slot] < value) g_lc.slot_rtt_ms[slot] = int32_t(value);
        }
        return;
    }
    const char* peer = signal_peer();
    // With no peer known there is nobody to take signals from, and the signal is dropped.
    if (!peer || strcmp(sender, peer) != 0) return;
    // The pump opens the ICE probe at its next turn; a signal that comes
    // first (often in the same read as the room message that made the probe
    // wanted) is kept for it instead of lost.
    if (!g_lc.sig_accept && lobby_ice_probe_peer()) g_lc.sig_accept = 1;
    enqueue_signal(type, flag, body);
}

// The code is always kept in last_error. Whether the room stays valid depends on it: outside a
// room any error clears room_valid, inside one only the codes listed do. An unlisted code in a
// room is thus reported without invalidating it.
void on_error(const char* text)
{
    char code[64] = "";
    json_get_str(text, "code", code, sizeof code);
    lobby_copy(g_lc.last_error, sizeof g_lc.last_error, code);
    static const char* const kRoomEnding[] = {"bad_password", "full",           "gone",          "already_in_lobby",
                                              "lobby_limit",  "version_mismatch", "game_mismatch", "disc_mismatch"};
    bool ends = !g_lc.in_lobby;
    for (const char* c : kRoomEnding) ends = ends || strcmp(code, c) == 0;
    if (ends) g_lc.room_valid = 0;
}

// Serves "lobby_closed", "left" and "kicked" alike. lobby_leave_room keeps the room fields on
// purpose, so the rest is wiped here, last_error included.
void on_room_over(const char*)
{
    lobby_leave_room();
    // The room fields, room_valid through last_error.
    g_lc.room_valid = 0;
    g_lc.lobby_id[0] = '\0';
    g_lc.session_id = 0;
    g_lc.local_slot = 0;
    g_lc.host_endpoint[0] = g_lc.guest_endpoint[0] = g_lc.session_bind[0] = g_lc.session_peer[0] = '\0';
    g_lc.player_count = 0;
    g_lc.max_slots = 0;
    g_lc.last_error[0] = '\0';
}

void on_nothing(const char*) {}

struct Handler {
    const char* op;
    void (*run)(const char* text);
};

// Searched from the top by exact name. "host_endpoint_ok" is listed with an empty handler: the
// answer is known and calls for no action.
constexpr Handler kHandlers[] = {
    {"welcome", on_welcome},     {"turn_credentials", on_turn_credentials},
    {"lobby_list", on_lobby_list}, {"created", on_created},
    {"host_endpoint_ok", on_nothing}, {"joined", on_joined},
    {"lobby_update", on_lobby_update}, {"launch", on_launch},
    {"signal", on_signal},       {"error", on_error},
    {"lobby_closed", on_room_over}, {"left", on_room_over},
    {"kicked", on_room_over},
};

} // namespace

extern "C" {

// There are three outcomes. A missing key empties out; a string value fills it; a key whose value
// is not a string, such as null or a number, leaves out untouched. Callers with a local buffer
// therefore set it to "" first, and a field of g_lc keeps its old text in the third case.
void json_get_str(const char* text, const char* key, char* out, size_t size)
{
    if (!out || size == 0) return;
    if (!find_key(text, key)) {
        out[0] = '\0';
        return;
    }
    const char* p = value_of(text, key);
    if (!p || *p != '"') return;
    ++p;
    size_t n = 0;
    while (*p && *p != '"') {
        char c = *p++;
        if (c == '\\' && *p) {
            const char e = *p++;
            c = e == 'n' ? '\n' : e == 'r' ? '\r' : e == 't' ? '\t' : e;
        }
        // One byte is held back for the terminator. Once out is full the loop still runs to the
        // closing quote but stores nothing more.
        if (n + 1 < size) out[n++] = c;
    }
    out[n] = '\0';
}

// Accepts just the bare words. A quoted "true" or the number 1 gives the default.
int json_get_bool(const char* text, const char* key, int dflt)
{
    const char* p = value_of(text, key);
    if (!p) return dflt;
    if (strncmp(p, "true", 4) == 0) return 1;
    if (strncmp(p, "false", 5) == 0) return 0;
    return dflt;
}

// The default applies only to a missing key. A value that does not begin with a number, a quoted
// "5" for example, reads as 0, and 2.9 reads as 2 because the digits end at the point.
int json_get_int(const char* text, const char* key, int dflt)
{
    const char* p = value_of(text, key);
    if (!p) return dflt;
    bool negative = false;
    if (*p == '+' || *p == '-') negative = *p++ == '-';
    // Digits gather in an unsigned 64-bit value, where overflow wraps by definition, and the low
    // 32 bits are returned: 4294967297 gives 1. Callers that need a range check it themselves.
    uint64_t v = 0;
    while (*p >= '0' && *p <= '9') v = v * 10 + uint64_t(*p++ - '0');
    if (negative) v = 0 - v;
    return int32_t(uint32_t(v));
}

// All or nothing: an object that never closes or does not fit with its terminator gives 0 and an
// empty out. With a 1024-byte buffer, 1023 characters fit.
int json_extract_object(const char* text, const char* key, char* out, size_t size)
{
    if (!out || size == 0) return 0;
    out[0] = '\0';
    const char* p = value_of(text, key);
    if (!p || *p != '{') return 0;
    bool closed = false;
    const char* end = object_end(p, &closed);
    const size_t length = size_t(end - p);
    if (!closed || length > size - 1) return 0;
    memcpy(out, p, length);
    out[length] = '\0';
    return 1;
}

void ingest_match_caps_from_json(const char* text)
{
    char object[1024];
    // Cutting the object out first keeps the searches below within it, so a key of the same name
    // elsewhere in the message cannot answer for a cap. Without a usable object the present caps
    // stay as they are.
    if (!json_extract_object(text, "match_caps", object, sizeof object)) return;
    LobbyMatchCaps& c = g_lc.caps;
    // Starts from the empty record so nothing of the previous caps survives, and valid is set
    // last.
    lobby_caps_empty(&c);
    c.aspect_num = json_get_int(object, "aspect_num", 4);
    c.aspect_den = json_get_int(object, "aspect_den", 3);
    c.turbo_loads = json_get_bool(object, "turbo_loads", 0);
    c.bios_hle = json_get_bool(object, "bios_hle", 1);
    c.fast_boot = json_get_bool(object, "fast_boot", 0);
    c.auto_skip_fmv = json_get_bool(object, "auto_skip_fmv", 0);
    const int delay = json_get_int(object, "input_delay", 2);
    // Delay is held to 0..20 and prediction to 2..16, so a delay of 25 becomes 20 and a prediction
    // of 1 becomes 2.
    c.input_delay = delay < 0 ? 0 : delay > 20 ? 20 : delay;
    const int prediction = json_get_int(object, "input_prediction", 4);
    c.input_prediction = prediction < 2 ? 2 : prediction > 16 ? 16 : prediction;
    c.force_input_relay = json_get_bool(object, "force_input_relay", 0);
    c.force_turn = json_get_bool(object, "force_turn", 0);
    c.rollback = json_get_bool(object, "rollback", 0);
    c.multitap_analog = json_get_bool(object, "multitap_analog", 0);
    json_get_str(object, "language", c.language, sizeof c.language);
    json_get_str(object, "session_bios", c.session_bios, sizeof c.session_bios);
    // Only the two known names pass; any other text becomes empty, so later code has three cases
    // to deal with.
    if (strcmp(c.session_bios, "openbios") != 0 && strcmp(c.session_bios, "scph1001") != 0) c.session_bios[0] = '\0';
    c.valid = 1;
}

// Replaces the whole member list. Both counters are cleared before the key is looked for, so a
// message without "slots" leaves no members; a caller that wants to keep them must check first.
void parse_slots_array(const char* text)
{
    g_lc.member_count = 0;
    g_lc.local_ready = 0;
    const char* key = find_key(text, "slots");
    const char* p = key ? strchr(key, '[') : nullptr;
    if (!p) return;
    ++p;
    char member[768];
    while (g_lc.member_count < int32_t(kLobbyMaxMembers) && (p = next_array_object(p, member, sizeof member))) {
        const int k = g_lc.member_count;
        LobbySlot& s = g_lc.slots[k];
        s = LobbySlot{};
        // The slot number comes from the server and may differ from the place in the array; the
        // place is only the default.
        s.slot = json_get_int(member, "slot", k);
        json_get_str(member, "player_id", s.player_id, sizeof s.player_id);
        json_get_str(member, "display_name", s.display_name, sizeof s.display_name);
        s.ready = json_get_bool(member, "ready", 0);
        char offer[512];
        // The offer is read from its own object. Without one, present keeps the 0 of the fresh
        // entry and the other fields mean nothing.
        if (json_extract_object(member, "bios_offer", offer, sizeof offer)) {
            s.bios_offer.present = 1;
            s.bios_offer.can_openbios = json_get_bool(offer, "can_openbios", 1);
            s.bios_offer.can_scph1001 = json_get_bool(offer, "can_scph1001", 0);
            char prefer[24] = "";
            json_get_str(offer, "prefer", prefer, sizeof prefer);
            s.bios_offer.prefer_openbios = strcmp(prefer, "openbios") == 0;
        }
        // The local player's own entry is the source for the ready flag and slot. Until the
        // welcome has given an id, no entry can match.
        if (g_lc.player_id[0] && strcmp(g_lc.player_id, s.player_id) == 0) {
            g_lc.local_ready = s.ready;
            g_lc.local_slot = s.slot;
        }
        ++g_lc.member_count;
    }
}

// Null, a text without a colon, and a port that is 0 or not a number all count as zero. The last
// colon is used, so the colons inside a bracketed IPv6 literal do not mislead it.
int endpoint_port_is_zero(const char* endpoint)
{
    if (!endpoint) return 1;
    const char* colon = strrchr(endpoint, ':');
    return !colon || atoi(colon + 1) == 0;
}

void fill_peer_bind_from_join(void)
{
    const int n = g_lc.player_count < 2 ? g_lc.max_slots : g_lc.player_count;
    g_lc.session_bind[0] = g_lc.session_peer[0] = '\0';
    if (using_server_input_relay()) {
        lobby_copy(g_lc.session_bind, sizeof g_lc.session_bind, "0.0.0.0:0");
        if (endpoint_has_port(g_lc.host_endpoint))
            lobby_copy(g_lc.session_peer, sizeof g_lc.session_peer, g_lc.host_endpoint);
        else if (endpoint_has_port(g_lc.guest_endpoint))
            lobby_copy(g_lc.session_peer, sizeof g_lc.session_peer, g_lc.guest_endpoint);
    } else if (g_lc.is_host) {
        lobby_copy(g_lc.session_bind, sizeof g_lc.session_bind, g_lc.local_bind);
        // A host has one peer only in a match of two; with three or more session_peer stays empty.
        if (n < 3 && endpoint_has_port(g_lc.guest_endpoint))
            lobby_copy(g_lc.session_peer, sizeof g_lc.session_peer, g_lc.guest_endpoint);
    } else {
        // A guest keeps its own bind only in a match of two, and its peer is the host in either
        // case.
        lobby_copy(g_lc.session_bind, sizeof g_lc.session_bind, n < 3 ? g_lc.local_bind : "0.0.0.0:0");
        lobby_copy(g_lc.session_peer, sizeof g_lc.session_peer, g_lc.host_endpoint);
    }
}

// Relay mode holds if the caps demand it, or if host and guest were given the same endpoint with a
// usable port: two players cannot share one, so it must be the relay. A client bound to that very
// endpoint is excluded.
int using_server_input_relay(void)
{
    if (g_lc.caps.valid && g_lc.caps.force_input_relay) return 1;
    return g_lc.host_endpoint[0] && g_lc.guest_endpoint[0] && endpoint_has_port(g_lc.host_endpoint) &&
           endpoint_has_port(g_lc.guest_endpoint) && strcmp(g_lc.host_endpoint, g_lc.guest_endpoint) == 0 &&
           (!g_lc.local_bind[0] || strcmp(g_lc.local_bind, g_lc.host_endpoint) != 0);
}

// The text must not be null; ip may be, and is written only on success. Leading zeros are read as
// decimal, not octal.
bool lobby_parse_dotted_quad(const char* text, uint32_t* ip)
{
    uint32_t value = 0;
    const char* p = text;
    for (int part = 0; part < 4; ++part) {
        if (part > 0 && *p++ != '.') return false;
        if (*p < '0' || *p > '9') return false;
        uint32_t number = 0;
        int digits = 0;
        while (*p >= '0' && *p <= '9') {
            number = number * 10 + uint32_t(*p++ - '0');
            // Stops at the fourth digit, which also keeps number far from overflowing.
            if (++digits > 3) return false;
        }
        if (number > 255) return false;
        // The first part ends up in the top byte: 192, 168, 1 and 5 give 0xC0A80105.
        value = value << 8 | number;
    }
    if (*p) return false;
    if (ip) *ip = value;
    return true;
}

bool lobby_ip_is_private(uint32_t ip)
{
    return (ip >> 24) == 10 || (ip >> 20) == 0xAC1 || (ip >> 16) == 0xC0A8;
}

bool lobby_private_endpoint(const char* endpoint, uint32_t* ip, int* port)
{
    const char* colon = endpoint ? strrchr(endpoint, ':') : nullptr;
    // The limit of 127 characters guarantees that the host part fits the buffer below uncut.
    if (!colon || colon == endpoint || size_t(colon - endpoint) > 127) return false;
    char host[128];
    snprintf(host, sizeof host, "%.*s", int(colon - endpoint), endpoint);
    uint32_t address = 0;
    const int number = atoi(colon + 1);
    if (!lobby_parse_dotted_quad(host, &address) || !lobby_ip_is_private(address) || number < 1 || number > 65535)
        return false;
    if (ip) *ip = address;
    if (port) *port = number;
    return true;
}

// Returns 1 when endpoint was rewritten, 0 when it stays, and -1 when the new text would exceed 63
// characters, in which case it also stays. The buffer must hold 64 bytes. The port is kept; only
// the host changes.
int rewrite_relay_endpoint_to_lobby_host(char* endpoint)
{
    if (!endpoint || !endpoint[0]) return 0;
    const char* colon = strrchr(endpoint, ':');
    if (!colon || colon == endpoint || !colon[1]) return 0;
    const int port = atoi(colon + 1);
    if (port < 1 || port > 65535) return 0;
    char host[128];
    snprintf(host, sizeof host, "%.*s", int(colon - endpoint), endpoint);
    uint32_t ip = 0;
    // A relay already announced at a private IPv4 address is left alone.
    if (lobby_parse_dotted_quad(host, &ip) && lobby_ip_is_private(ip)) return 0;
    const char* replacement = nullptr;
    uint32_t peer_ip = 0;
    // If the server itself was reached at a private or loopback address, the relay is taken to be
    // there too: a relay on port 7100 becomes that address with 7100. Otherwise only a relay named
    // as loopback is replaced, by the host of the lobby URL, since loopback would point at the
    // player's own machine.
    if ((lobby_parse_dotted_quad(g_lc.peer_addr, &peer_ip) && lobby_ip_is_private(peer_ip)) ||
        is_loopback_name(g_lc.peer_addr))
        replacement = g_lc.peer_addr;
    else if (is_loopback_name(host) && g_lc.url_host[0] && !is_loopback_name(g_lc.url_host))
        replacement = g_lc.url_host;
    if (!replacement || strcmp(replacement, host) == 0) return 0;
    char rewritten[192];
    const int n = snprintf(rewritten, sizeof rewritten, "%s:%d", replacement, port);
    if (n < 0 || n > 63) return -1;
    lobby_copy(endpoint, 64, rewritten);
    return 1;
}

// Returns the slot the server assigned, not the place in the array, or -1 for an empty or unknown
// id.
int member_slot_for_player(const char* player_id)
{
    if (!player_id || !player_id[0]) return -1;
    for (int32_t i = 0; i < g_lc.member_count && i < int32_t(kLobbyMaxMembers); ++i)
        if (strcmp(g_lc.slots[i].player_id, player_id) == 0) return g_lc.slots[i].slot;
    return -1;
}

// The pointer leads into g_lc.slots, so it holds only until the member list is next rewritten.
// While the local id is unknown, the first member with an id is returned.
const char* lobby_peer_player_id(void)
{
    for (int32_t i = 0; i < g_lc.member_count && i < int32_t(kLobbyMaxMembers); ++i) {
        const char* id = g_lc.slots[i].player_id;
        if (id[0] && (!g_lc.player_id[0] || strcmp(id, g_lc.player_id) != 0)) return id;
    }
    return nullptr;
}

const char* lobby_ice_probe_peer(void)
{
    if (!g_lc.in_lobby || g_lc.launch_pending || g_lc.launched || g_lc.member_count < 2 || !g_lc.turn_ok) return nullptr;
    return lobby_peer_player_id();
}

void enqueue_signal(int type, int flag, const char* text)
{
    if (!g_lc.sig_accept) return;
    // A full ring gives up its oldest entry. Head and tail are equal both when it is full and when
    // it is empty, so sig_count tells the two apart; moving the head on frees exactly the entry
    // the tail is about to write.
    if (g_lc.sig_count >= int32_t(kLobbySignalEntries)) {
        g_lc.sig_head = (g_lc.sig_head + 1) % int32_t(kLobbySignalEntries);
        --g_lc.sig_count;
    }
    LobbySignal& s = g_lc.signals[g_lc.sig_tail];
    s.type = type;
    s.flag = flag;
    lobby_copy(s.text, sizeof s.text, text);
    g_lc.sig_tail = (g_lc.sig_tail + 1) % int32_t(kLobbySignalEntries);
    ++g_lc.sig_count;
}

// The order counts: launched is cleared before the ICE probe is closed, but launch_pending only
// after it, so a launch still pending is seen by that call.
void lobby_leave_room(void)
{
    g_lc.launched = 0;
    lobby_ice_rtt_close(); // keeps the signal ring open while a launch is pending
    onet_rtt_probe_close(&g_rtt_probe);
    g_host_adv_state = 0;
    g_host_adv_deadline_ms = 0;
    g_lc.in_lobby = 0;
    g_lc.is_host = 0;
    g_lc.host_player_id[0] = '\0';
    g_lc.member_count = 0;
    g_lc.local_ready = 0;
    g_lc.all_ready = 0;
    g_lc.launch_pending = 0;
    lobby_caps_empty(&g_lc.caps);
    rtt_reset();
}

// The flag is cleared before the probe is closed, so the call no longer sees a pending launch. The
// launched flag is not changed.
void psx_lobby_clear_launch_pending(void)
{
    g_lc.launch_pending = 0;
    lobby_ice_rtt_close();
    onet_rtt_probe_close(&g_rtt_probe);
}

// Runs the handler at once on the caller's thread. A message without an "op", or with one that is
// not in the table, is ignored without an error.
void lobby_dispatch(const char* text)
{
    char op[32] = "";
    json_get_str(text, "op", op, sizeof op);
    if (!op[0]) return;
    for (const Handler& h : kHandlers) {
        if (strcmp(op, h.op) == 0) {
            h.run(text);
            return;
        }
    }
}

} // extern "C"

std::string lobby_printable(const char* text)
{
    std::string out = text ? text : "";
    // Bytes from 0x80 up pass unchanged, which keeps UTF-8 names readable. The comparison is made
    // unsigned because a signed char would make those bytes negative and turn them into "?".
    for (char& c : out)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '?';
    return out;
}
