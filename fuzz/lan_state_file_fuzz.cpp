// A LAN lobby state file as another instance (or a user) may leave it in the
// working folder, through the reader: the record must come out consistent,
// read the same once written back, and take a member the way the host seats
// one (the display-name search always ends); a START message after a started
// record sets only match values within their ranges.
#include "net/lan/lan_internal.h"

#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    AeLanLobbyState st;
    ae_np_lan_state_from_text(text, &st);
    if (st.slot_count < 2 || st.slot_count > kLanMaxSeats || st.host_slot < 0 || st.host_slot >= st.slot_count ||
        st.session_id == 0 || st.host_name != st.member_names[st.host_slot])
        __builtin_trap();

    const std::string written = ae_np_lan_state_text(st);
    AeLanLobbyState again;
    ae_np_lan_state_from_text(written, &again);
    if (ae_np_lan_state_text(again) != written) __builtin_trap();

    const std::string wanted = st.member_names[st.host_slot];
    const int seat = ae_np_lan_seat_guest(&st, "fuzz-id", wanted.c_str());
    if (seat >= 0) {
        if (seat == st.host_slot || st.member_ids[seat] != "fuzz-id") __builtin_trap();
        for (int i = 0; i < st.slot_count; ++i)
            if (i != seat && st.member_names[i] == st.member_names[seat]) __builtin_trap();
    }

    const std::string start = ae_np_lan_start_in_text(text);
    if (!start.empty()) {
        if (!st.started) __builtin_trap();
        AeLanLobbyState roster = st;
        ae_np_lan_apply_start(start.c_str(), &roster);
        if (!roster.started || roster.session_id == 0 || g_lnch_lobby_input_delay < 2 || g_lnch_lobby_input_delay > 20 ||
            g_lnch_lobby_input_prediction < 2 || g_lnch_lobby_input_prediction > 16)
            __builtin_trap();
    }
    return 0;
}
