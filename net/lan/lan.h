// The launcher's netplay table and the LAN lobby behind it. The launcher
// drives every lobby through the one table g_lnch_netplay_callbacks: each slot
// forwards to the online lobby client or runs the LAN lobby (a room found by
// broadcast and joined over a line-based text protocol on UDP, without the
// lobby server), and turns the clients' state into the launcher's records.
// After Play the host reads what the lobby decided: the launch record from
// the launcher's settings record, the session BIOS and, for an online launch,
// the match's switches.
//
// Everything runs on the launcher's UI thread; nothing here takes a lock.
#pragma once

#include <string>

#include "launcher/orbel_launcher.h"

extern "C" {

// Slots 1 to 45 set, 46 to 66 null; the context word is null.
extern OrbelLauncherCNetplayCallbacks g_lnch_netplay_callbacks;
// The BIOS the next netplay session must run: "openbios", "scph1001" or empty.
extern char g_lnch_session_bios[16];
// A launch prepared from a started LAN lobby; valid 0 when none.
extern OrbelLauncherCNetplayLaunch g_lnch_pending_direct_launch;

} // extern "C"

// What the online lobby decided for a launch it started.
struct LobbyLaunchParams {
    bool present = false;
    bool has_multitap_analog = false;
    bool multitap_analog = false;
    int aspect_num = 0;
    int aspect_den = 0;
    std::string language;
    std::string session_bios;
};
// False when the online lobby started no launch (none came, or the launch is
// a LAN lobby's).
bool netplay_bridge_lobby_launch(LobbyLaunchParams* out);
