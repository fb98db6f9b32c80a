// Launch paths of the setup host: the executable's folder and upward
// searches from it, the launch form of a chosen disc, the one-line side-car
// files (bios.cfg, disc.cfg, rom.cfg) beside the executable, the disc check
// used at start-up, and the launcher's disc-verify and memory-card-inspect
// callbacks.
//
// Disc identity and the memory-card summary belong to the disc reader and
// the card port, and the lobby's copy of the disc fingerprint to the netplay
// bridge; the host reaches them through g_launch_check_services so tests can
// script them. BIOS resolution is not here.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "launcher/orbel_launcher.h"
#include "runtime/disc/disc.h"

// ---- launch globals the start-up fills for the launcher's checks ----

extern "C" {
extern char g_lnch_expected_serial[64]; // [game] id of the game configuration
extern uint32_t g_lnch_expected_crc;
extern bool g_lnch_has_crc;
extern bool g_lnch_netplay_available;   // two players: netplay is offered
extern char g_session_disc_fp[65];      // fingerprint of the disc a netplay session uses
}

// ---- paths ----

// APPIMAGE's folder, else argv[0]'s made absolute; a bare name is looked up
// in the PATH folders first, where one holds this very program, and is
// otherwise taken in the working folder. "." when nothing tells.
std::filesystem::path exe_dir_from_argv(const char* argv0);
std::filesystem::path find_upward(const std::filesystem::path& start, const std::filesystem::path& relative);
std::filesystem::path resolve_existing_runtime_path(const std::string& path, const char* argv0);
std::filesystem::path normalize_disc_path_for_launch(const std::filesystem::path& path);

// ---- side-car files ----

std::filesystem::path sidecar_cfg_path(const char* argv0, const char* name);
// The first line of a regular side-car file (at most 4,096 characters); "" when
// there is none, also for a FIFO or device in its place.
std::string read_cached_path(const char* argv0, const char* name);
// Writes path and a line feed (an empty path leaves a bare line feed). A path
// with a line break is refused; a failure is reported on standard error and
// the old file stays whole.
void write_cached_path(const char* argv0, const char* name, const std::string& path);

// ---- disc and card checks ----

struct DiscImageCheck {
    bool opened = false;
    bool iso_header = false;
    bool id_ok = false;
    std::string error;
};

DiscImageCheck validate_disc_image(const std::string& path, const std::string& expected_id);

extern "C" int ae_disc_verify(const char* path, OrbelLauncherCDiscVerify* out);
extern "C" int ae_memcard_inspect(const char* path, OrbelLauncherCMemcard* out);

// What the checks read of a disc's identity: the disc reader's record.
using HostDiscIdentity = CorvalithV4::DiscIdentity;

// The game's netplay disc requirements, filled at start-up from the game
// configuration and checked when a netplay session is possible.
extern CorvalithV4::NetplayDiscExpect g_netplay_disc_expect;

struct HostMemcardSummary {
    int formatted = 0;
    int used_blocks = 0;
    uint8_t used[15] = {};
};

// Services of other areas that the checks call. identify_disc and
// memcard_summary start as the disc reader's and the card port's own; tests
// replace them. A null identify_disc counts as an image
// that cannot be opened; a null memcard_summary as a missing card; a null
// set_lobby_disc_fp skips the lobby's copy.
struct HostLaunchCheckServices {
    // with_netplay_expect: check the disc against the game's netplay
    // expectation as well.
    HostDiscIdentity (*identify_disc)(const std::string& path, const std::string& expected_serial,
                                      uint32_t expected_crc, bool check_crc, bool compute_crc,
                                      bool with_netplay_expect);
    int (*memcard_summary)(const char* path, HostMemcardSummary* out);
    void (*set_lobby_disc_fp)(const char* fingerprint);
};

extern HostLaunchCheckServices g_launch_check_services;
