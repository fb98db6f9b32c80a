// The pads behind the two controller ports: a digital pad (ID 0x41), an analog
// pad in analog mode (0x73) and in configuration mode (0xF3) with the
// configuration commands 0x43-0x4F and two rumble motors. The port (sio.cpp)
// hands each routed byte to pad_process_byte, which answers it and says
// whether the pad acknowledges. The game host writes the inputs (buttons,
// sticks, connection, mode requests) between frames and reads the motor
// values. Left out: multitaps, and any timing of its own (the port paces).
#include <cstring>

#include "runtime/devices/sio_internal.h"

namespace {

enum : uint8_t {
    kIdDigital = 0x41,
    kIdAnalog = 0x73,
    kIdConfig = 0xF3,
    kPadAddress = 0x01,
    kCmdRead = 0x42,
    kCmdConfigMode = 0x43,
    kCmdSetMode = 0x44,
    kCmdStatus = 0x45,
    kCmdRumbleMap = 0x4D,
};

enum : uint32_t {
    kPadWaitAddress = 0,
    kPadWaitCommand = 1,
    kPadResponding = 2,
};

// Fixed replies of the configuration commands. `legacy`: the legacy reply
// set answers it too (outside configuration mode as well).
struct FixedReply {
    uint8_t cmd;
    bool legacy;
    uint8_t bytes[8];
};
constexpr FixedReply kFixedReplies[] = {
    {0x44, false, {0xF3, 0x5A, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}},
    {0x45, true, {0xF3, 0x5A, 0x03, 0x02, 0x00, 0x02, 0x01, 0x00}}, // byte 4: the LED
    {0x46, true, {0xF3, 0x5A, 0x00, 0x00, 0x01, 0x02, 0x00, 0x0A}},
    {0x47, true, {0xF3, 0x5A, 0x00, 0x00, 0x02, 0x00, 0x01, 0x00}},
    {0x4C, true, {0xF3, 0x5A, 0x00, 0x00, 0x00, 0x04, 0x00, 0x00}},
    {0x4D, true, {0xF3, 0x5A, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}}, // bytes 2-7: the rumble map
    {0x4F, false, {0xF3, 0x5A, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}},
};
constexpr uint8_t kLegacyConfigReply[8] = {0xF3, 0x5A, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
constexpr int kStatusLedByte = 4; // 45's byte lit in analog mode

// 46 and 4C read a table entry named by their parameter byte, which arrives
// before the reply's bytes 3-7 go out: entry 01 replaces them. Entry 00 is the
// fixed reply above, which other entries keep too (the console's answer to
// them is not known).
constexpr int kParamPosition = 2;
struct ParamReply {
    uint8_t cmd;
    uint8_t param;
    uint8_t bytes[8];
};
constexpr ParamReply kParamReplies[] = {
    {0x46, 0x01, {0xF3, 0x5A, 0x00, 0x00, 0x01, 0x01, 0x01, 0x14}},
    {0x4C, 0x01, {0xF3, 0x5A, 0x00, 0x00, 0x00, 0x07, 0x00, 0x00}},
};

// Which motor a parameter byte of the read command drives.
enum : uint8_t {
    kMotorSmall = 0,
    kMotorLarge = 1,
};

} // namespace

extern "C" {

// ---- inputs and settings; pad_connected, pad_analog, pad_in_config,
// pad_type_req and the rumble map and values are saved in section 13, the
// rest (buttons and sticks are the host's, the lock, the configuration
// support and the legacy set are settings) is not ----

uint8_t pad_connected = 0;
uint16_t pad_buttons[2] = {0xFFFF, 0xFFFF};
uint8_t pad_stick[2][4] = {{0x80, 0x80, 0x80, 0x80}, {0x80, 0x80, 0x80, 0x80}};
uint8_t pad_analog[2] = {0, 0};
uint8_t pad_in_config[2] = {0, 0};
uint8_t analog_mode_locked[2] = {0, 0};
uint8_t pad_supports_config[2] = {1, 1};
int8_t pad_type_req[2] = {-1, -1};
uint8_t pad_rumble_map[2][6] = {{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}};
uint8_t pad_rumble_small[2] = {0, 0};
uint8_t pad_rumble_large[2] = {0, 0};
int g_pad_legacy_cfg = 0;

// ---- transaction (saved, except pad_active_logical, which a load derives) ----

uint32_t pad_state = kPadWaitAddress;
int pad_active_logical = -1;
uint8_t pad_current_cmd = 0;
uint8_t pad_response[8] = {};
uint8_t pad_response_len = 0;
uint8_t pad_response_idx = 0;

} // extern "C"

// ---- helpers ----

static bool port_connected(int p)
{
    return p >= 0 && p <= 1 && ((pad_connected >> p) & 1u);
}

static uint8_t pad_id(int p)
{
    return pad_in_config[p] ? kIdConfig : pad_analog[p] ? kIdAnalog : kIdDigital;
}

// Buttons, and the sticks right X, right Y, left X, left Y when asked.
static uint8_t build_read_reply(int p, bool sticks)
{
    pad_response[0] = pad_id(p);
    pad_response[1] = 0x5A;
    pad_response[2] = static_cast<uint8_t>(pad_buttons[p]);
    pad_response[3] = static_cast<uint8_t>(pad_buttons[p] >> 8);
    if (!sticks) return 4;
    pad_response[4] = pad_stick[p][2];
    pad_response[5] = pad_stick[p][3];
    pad_response[6] = pad_stick[p][0];
    pad_response[7] = pad_stick[p][1];
    return 8;
}

static const FixedReply* fixed_reply(uint8_t cmd, int p)
{
    for (const FixedReply& r : kFixedReplies) {
        if (r.cmd != cmd) continue;
        if (g_pad_legacy_cfg ? r.legacy : pad_in_config[p] != 0) return &r;
        return nullptr;
    }
    return nullptr;
}

// The response to a command byte, its length; 0 ends the transaction.
static uint8_t build_response(uint8_t cmd, int p)
{
    std::memset(pad_response, 0, sizeof pad_response);
    if (cmd == kCmdRead) return build_read_reply(p, pad_analog[p] || pad_in_config[p]);
    if (!pad_supports_config[p]) return 0;
    if (cmd == kCmdConfigMode) {
        if (g_pad_legacy_cfg) {
            std::memcpy(pad_response, kLegacyConfigReply, sizeof kLegacyConfigReply);
            return 8;
        }
        if (!pad_in_config[p]) return build_read_reply(p, pad_analog[p] != 0);
        pad_response[0] = pad_id(p);
        pad_response[1] = 0x5A;
        return 8;
    }
    const FixedReply* r = fixed_reply(cmd, p);
    if (!r) return 0;
    std::memcpy(pad_response, r->bytes, sizeof r->bytes);
    if (cmd == kCmdStatus) pad_response[kStatusLedByte] = pad_analog[p] ? 1 : 0;
    if (cmd == kCmdRumbleMap && !g_pad_legacy_cfg) std::memcpy(pad_response + 2, pad_rumble_map[p], 6);
    return 8;
}

// State 0: a mode the host asked for takes effect between transactions.
static int on_address(uint8_t b)
{
    for (int p = 0; p < 2; ++p) {
        if ((pad_type_req[p] == 0 || pad_type_req[p] == 1) && !pad_in_config[p] && !analog_mode_locked[p]) {
            pad_analog[p] = static_cast<uint8_t>(pad_type_req[p]);
            pad_type_req[p] = -1;
        }
    }
    if (b == kPadAddress && port_connected(static_cast<int>(selected_slot))) {
        pad_active_logical = static_cast<int>(selected_slot);
        pad_state = kPadWaitCommand;
        return sio_device_answer(0xFF, 1);
    }
    return sio_device_answer(0xFF, 0);
}

static int on_command(uint8_t cmd)
{
    pad_current_cmd = cmd;
    pad_response_idx = 1;
    const int p = pad_active_logical;
    const uint8_t len = port_connected(p) ? build_response(cmd, p) : 0;
    if (len == 0) {
        pad_idle();
        return sio_device_answer(0xFF, 0);
    }
    pad_response_len = len;
    pad_state = kPadResponding;
    return sio_device_answer(pad_response[0], 1);
}

static void take_param_reply(uint8_t prm)
{
    for (const ParamReply& r : kParamReplies) {
        if (r.cmd != pad_current_cmd || r.param != prm) continue;
        std::memcpy(pad_response + kParamPosition + 1, r.bytes + kParamPosition + 1,
                    sizeof r.bytes - kParamPosition - 1);
        return;
    }
}

// State 2: the byte received is a parameter of the command; the answer is the
// next response byte.
static int on_parameter(uint8_t prm)
{
    if (!port_connected(pad_active_logical)) { // pulled out mid-command: nobody answers
        pad_idle();
        return sio_device_answer(0xFF, 0);
    }
    const int i = pad_response_idx;
    if (i == kParamPosition) take_param_reply(prm);
    const int p = pad_active_logical; // connected: 0 or 1
    if (i >= 2 && i <= 7) {
        if (pad_current_cmd == kCmdRead) {
            const uint8_t motor = pad_rumble_map[p][i - 2];
            if (motor == kMotorLarge) pad_rumble_large[p] = prm;
            if (motor == kMotorSmall) pad_rumble_small[p] = prm;
        } else if (pad_current_cmd == kCmdRumbleMap) {
            pad_rumble_map[p][i - 2] = prm;
        }
    }
    if (!g_pad_legacy_cfg) {
        if (pad_current_cmd == kCmdConfigMode && i == 2) pad_in_config[p] = prm == 1;
        if (pad_current_cmd == kCmdSetMode && i == 2) {
            pad_analog[p] = prm == 1;
            pad_type_req[p] = -1;
        }
        if (pad_current_cmd == kCmdSetMode && i == 3) {
            if (prm == 2) analog_mode_locked[p] = 0;
            if (prm == 3) analog_mode_locked[p] = 1;
        }
    }
    if (i < pad_response_len && i < static_cast<int>(sizeof pad_response)) {
        const uint8_t out = pad_response[i];
        pad_response_idx = static_cast<uint8_t>(i + 1);
        if (i + 1 >= pad_response_len) {
            pad_idle();
            return sio_device_answer(out, 0);
        }
        return sio_device_answer(out, 1);
    }
    pad_idle();
    return sio_device_answer(0xFF, 0);
}

// ---- entry points ----

extern "C" int pad_process_byte(uint8_t b)
{
    switch (pad_state) {
    case kPadWaitAddress: return on_address(b);
    case kPadWaitCommand: return on_command(b);
    case kPadResponding: return on_parameter(b);
    default:
        pad_idle();
        return sio_device_answer(0xFF, 0);
    }
}

extern "C" void pad_idle(void)
{
    pad_state = kPadWaitAddress;
    pad_active_logical = -1;
    pad_current_cmd = 0;
    std::memset(pad_response, 0, sizeof pad_response);
    pad_response_len = 0;
    pad_response_idx = 0;
}

extern "C" void sio_set_legacy_cfg(int flag)
{
    g_pad_legacy_cfg = flag != 0;
    pad_in_config[0] = pad_in_config[1] = 0;
}

// Digital pads with centred sticks and nothing pressed on both ports.
static void pads_to_session_defaults(void)
{
    for (int p = 0; p < 2; ++p) {
        pad_analog[p] = 0;
        std::memset(pad_stick[p], 0x80, sizeof pad_stick[p]);
        pad_buttons[p] = 0xFFFF;
        pad_supports_config[p] = 1;
        pad_in_config[p] = 0;
        analog_mode_locked[p] = 0;
        pad_type_req[p] = -1;
        std::memset(pad_rumble_map[p], 0xFF, sizeof pad_rumble_map[p]);
        pad_rumble_small[p] = 0;
        pad_rumble_large[p] = 0;
    }
}

extern "C" void sio_netplay_canonicalize_session_pads(void)
{
    pad_idle();
    pad_active_logical = 0;
    selected_slot = 0;
    if (active_device == kSioDevicePad) active_device = kSioDeviceNone;
    pads_to_session_defaults();
    pad_connected |= 3u;
}

extern "C" void pad_reset(void)
{
    pad_idle();
    pads_to_session_defaults();
    pad_connected = 0;
    g_pad_legacy_cfg = 0;
}
