// BIOS resolution and verification of the setup host: turns a BIOS path the
// user gave (command line, bios.cfg, settings, the launcher's picker) into an
// existing file, finds a validated retail image lying near the executable,
// measures a BIOS file, prints the mismatch notice and answers the launcher's
// BIOS verify callback. The one retail image the generated code is made for
// is 524,288 bytes with the CRC-32 0x37157331; anything else is at best a
// warning. Nothing here ends the process: every problem is an empty or
// unchanged path, an unmeasured value or a verdict text.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "host/retail_bios.h"
#include "launcher/orbel_launcher.h"


// An empty BIOS choice (OpenBIOS) is accepted only while this is true; the
// start-up copies the game configuration's [runtime] openbios into it.
extern bool s_openbios_allowed;
// The process's argv[0], against whose folder relative BIOS paths resolve;
// null or "" when unset (the working folder's view then).
extern "C" const char* g_lnch_argv0;

namespace CorvalithV4 {

// The file name's stem, cut after its last "-", in upper case:
// SCPH1001.BIN -> SCPH1001, scph-1001.bin -> 1001.
std::string bios_model_token(const std::filesystem::path& path);
// A ".bin" or ".rom" file (any case) whose model token equals token exactly.
bool bios_name_matches(const std::filesystem::path& path, const std::string& token);
// The request when it exists, else the first file of the same model in the
// request's folder or in "bios" inside it (directory order), else the
// request unchanged.
std::filesystem::path resolve_bios_rom(const std::filesystem::path& request);

} // namespace CorvalithV4

// Turns a requested BIOS path into an existing file where one can be found
// (beside the working folder, upward from the executable, same-model names,
// a "corvalith-v4" folder on the way); "" for a null or empty request, the
// request unchanged when nothing is found.
std::filesystem::path resolve_bios_path(const char* request, const char* argv0);

// The first validated SCPH1001 image among 36 names per folder level, from
// the executable's folder up to the filesystem root; "" when there is none.
std::filesystem::path discover_retail_bios_near(const char* argv0);

// Measures a BIOS file: its size, and its CRC-32 when the whole file could be
// read. Nothing is written through a pointer whose value is unknown; null
// pointers are allowed. Reads in pieces, so a huge file costs time, not memory.
void bios_backend_for_file(const std::filesystem::path& path, uint32_t* crc, uint64_t* size);

// Prints the "BIOS Mismatch" notice for a file that reaches the direct path
// (the setup host links no BIOS code, so every image mismatches).
void validate_bios_for_launch(const std::filesystem::path& path);

// The launcher's BIOS verify callback: 0 only for a null record, else 1 with
// the verdict in the record.
extern "C" int ae_bios_verify(const char* path, OrbelLauncherCBiosVerify* out);
