// Records of connected pads as the launcher's gamepad poll gives them, for
// tests of pad assignment and the controller panels without SDL pads, and
// two GUIDs in SDL's text form. Test-only.
#pragma once

#include <cstdio>

#include "launcher/platform/launcher_platform.h"

namespace launcher_test {

inline constexpr const char* kGuidA = "030000005e0400008e02000010010000";
inline constexpr const char* kGuidB = "03000000de280000ff11000001000000";

inline LauncherPadInfo pad_record(int id, const char* name, const char* guid)
{
    LauncherPadInfo info{};
    info.device_id = id;
    std::snprintf(info.name, sizeof info.name, "%s", name);
    std::snprintf(info.guid, sizeof info.guid, "%s", guid);
    return info;
}

} // namespace launcher_test
