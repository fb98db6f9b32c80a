// Disc preparation: the launcher's fallback preparation step when the codegen
// host found no project. It runs the framework's converter,
// tools/prepare_disc.py (found upward from the executable's folder), on a
// disc dump of 2,448 bytes per sector and hands back the MODE2/2352 image it
// writes under "zubl" beside that tools folder. The converter is used only
// when it and its folder belong to this user (or root) and nobody else can
// write to them: a script planted in a shared ancestor folder never runs.
#pragma once

#include <cstddef>
#include <string>

#include "launcher/orbel_launcher.h"

// The folder holding tools/prepare_disc.py, searched upward from the
// executable's folder; "" when there is none. A script that may not be run
// is still returned, with why saying what is wrong (why is "" otherwise).
std::string find_prepare_disc_root(std::string* why);

// OrbelLauncherCPrepareDiscFn: 1 with the image path in result, else 0 with
// the reason in error (when error is usable).
extern "C" int ae_prepare_disc(const char* dump, char* result, size_t result_size, char* error, size_t error_size);

// Offers ae_prepare_disc in the launcher's host record when a converter that
// may be run is found; leaves the record alone otherwise.
void host_offer_prepare_disc(OrbelLauncherCHostConfig* host);
