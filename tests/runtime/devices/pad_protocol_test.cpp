// The pad protocol as the guest sees it through the port: byte transcripts of
// the read command in digital, analog and configuration mode, the mode
// switches and their lock, the rumble map, the legacy reply set, pads that
// are absent or cannot be configured, and the session's canonical pads.
#include "tests/runtime/devices/sio_fixture.h"

using namespace sio_test;

namespace {

using PadProtocol = SioTest;

constexpr uint16_t kButtons = 0xFE7Fu; // answered 7F FE
const Bytes kSticks = {0x10, 0x20, 0x30, 0x40}; // left X, left Y, right X, right Y

// One selection: what the host changes first (may be null), the bytes sent
// and what the pad must answer, with its acknowledges.
struct Step {
    void (*before)();
    uint16_t ctrl;
    Bytes send;
    Bytes answers;
    const char* acks;
};

const Bytes kRead8 = {0x01, 0x42, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
const Bytes kRead4 = {0x01, 0x42, 0x00, 0x00, 0x00};
const Bytes kZeros6 = Bytes(6, 0x00);

// Reads as the port answers them: a digital pad's four bytes, and the eight
// of a pad in analog or configuration mode, with the ID byte first.
Step digital_read(void (*before)() = nullptr)
{
    return {before, kCtrlPort1, kRead4, {0xFF, 0x41, 0x5A, 0x7F, 0xFE}, "11110"};
}
Step full_read(uint8_t id, void (*before)() = nullptr)
{
    return {before, kCtrlPort1, kRead8, {0xFF, id, 0x5A, 0x7F, 0xFE, 0x30, 0x40, 0x10, 0x20}, "111111110"};
}
// A configuration command with its eight-byte reply: F3 5A, then six bytes.
Step config_command(uint8_t cmd, Bytes params, const Bytes& reply, void (*before)() = nullptr)
{
    params.resize(7, 0x00);
    return {before, kCtrlPort1, concat({{0x01, cmd}, params}), concat({{0xFF, 0xF3, 0x5A}, reply}), "111111110"};
}
// 43 01 from digital mode answers as a digital read; from analog mode as an
// analog one. 43 00 in configuration mode answers F3 5A and six zeros.
const Step kEnterConfigDigital = {nullptr, kCtrlPort1, {0x01, 0x43, 0x00, 0x01, 0x00},
                                  {0xFF, 0x41, 0x5A, 0x7F, 0xFE}, "11110"};
const Step kEnterConfigAnalog = {nullptr, kCtrlPort1, {0x01, 0x43, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00},
                                 {0xFF, 0x73, 0x5A, 0x7F, 0xFE, 0x30, 0x40, 0x10, 0x20}, "111111110"};
const Step kLeaveConfig = config_command(0x43, {0x00, 0x00}, kZeros6);
// A selection the pad ends after its command byte: answered FF, only the
// address acknowledged.
Step refused(uint8_t cmd) { return {nullptr, kCtrlPort1, {0x01, cmd, 0x00}, {0xFF, 0xFF, 0xFF}, "100"}; }

void plug_port1()
{
    mini_host_plug_pad(0, kButtons);
    std::memcpy(pad_stick[0], kSticks.data(), 4);
}

void plug_analog_port1()
{
    plug_port1();
    pad_analog[0] = 1;
}

struct Case {
    const char* what;
    void (*setup)();
    std::vector<Step> steps;
    void (*check)(); // may be null
};

void run_case(const Case& c)
{
    c.setup();
    for (size_t i = 0; i < c.steps.size(); ++i) {
        const Step& s = c.steps[i];
        SCOPED_TRACE("selection " + std::to_string(i));
        if (s.before) s.before();
        const Transcript t = exchange(s.send, s.ctrl);
        EXPECT_EQ(t.answers, s.answers);
        EXPECT_EQ(t.acks, s.acks);
    }
    if (c.check) c.check();
}

void run_cases(const std::vector<Case>& cases)
{
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        sio_reset();
        run_case(c);
    }
}

TEST_F(PadProtocol, transcripts_of_reads_modes_and_configuration)
{
    run_cases({
        {"digital read: ID 41, 5A, the buttons; all but the last acknowledged", plug_port1, {digital_read()}, nullptr},
        {"bytes past the response answer FF unacknowledged",
         plug_port1,
         {{nullptr, kCtrlPort1, {0x01, 0x42, 0x00, 0x00, 0x00, 0x00, 0x00},
           {0xFF, 0x41, 0x5A, 0x7F, 0xFE, 0xFF, 0xFF}, "1111000"}},
         nullptr},
        {"a disconnected port never acknowledges",
         [] {},
         {{nullptr, kCtrlPort1, kRead4, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, "00000"}},
         nullptr},
        {"the second port answers with its own pad only",
         plug_port1,
         {{nullptr, kCtrlPort2, kRead4, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, "00000"},
          {[] { mini_host_plug_pad(1, 0x5AA5u); }, kCtrlPort2, kRead4, {0xFF, 0x41, 0x5A, 0xA5, 0x5A}, "11110"}},
         nullptr},
        {"a host mode request applies at the next transaction",
         plug_port1,
         {full_read(0x73, [] { pad_type_req[0] = 1; })},
         [] { EXPECT_EQ(pad_type_req[0], -1); }},
        {"43 enters configuration mode; 42 then answers F3 with buttons and sticks; 43 leaves",
         plug_port1,
         {kEnterConfigDigital, full_read(0xF3), kLeaveConfig, digital_read()},
         nullptr},
        {"an analog pad in configuration mode answers F3, not its analog ID, and 73 again after",
         plug_analog_port1,
         {full_read(0x73), kEnterConfigAnalog, full_read(0xF3), kLeaveConfig, full_read(0x73)},
         nullptr},
        {"44 01 03 switches to analog and locks it: a host request waits until 44 01 02 unlocks",
         plug_port1,
         {kEnterConfigDigital,
          config_command(0x44, {0x00, 0x01, 0x03}, kZeros6),
          kLeaveConfig,
          full_read(0x73, [] { pad_type_req[0] = 0; }),
          full_read(0x73, [] { EXPECT_EQ(pad_type_req[0], 0) << "the request waits while locked"; }),
          kEnterConfigAnalog,
          config_command(0x44, {0x00, 0x01, 0x02}, kZeros6),
          kLeaveConfig,
          full_read(0x73, [] { EXPECT_EQ(pad_type_req[0], -1) << "44 dropped the request that waited"; }),
          digital_read([] { pad_type_req[0] = 0; })},
         nullptr},
        {"44 00 switches to digital mode",
         plug_analog_port1,
         {kEnterConfigAnalog, config_command(0x44, {0x00, 0x00, 0x02}, kZeros6), kLeaveConfig, digital_read()},
         nullptr},
        {"outside configuration mode the configuration commands end the transaction",
         plug_analog_port1,
         {refused(0x44), refused(0x45), refused(0x46), refused(0x47), refused(0x4C), refused(0x4D), refused(0x4F),
          full_read(0x73)},
         nullptr},
        {"the rumble map set by 4D routes 42's parameters to the small and the large motor",
         [] {
             plug_port1();
             pad_rumble_small[0] = 0x99;
         },
         {kEnterConfigDigital,
          config_command(0x4D, {0x00, 0x00, 0x01, 0xFF, 0xFF, 0xFF, 0xFF}, Bytes(6, 0xFF)),
          config_command(0x4D, {0x00, 0x00, 0x01, 0xFF, 0xFF, 0xFF, 0xFF}, {0x00, 0x01, 0xFF, 0xFF, 0xFF, 0xFF}),
          kLeaveConfig,
          {nullptr, kCtrlPort1, {0x01, 0x42, 0x00, 0x00, 0x40, 0xFF}, {0xFF, 0x41, 0x5A, 0x7F, 0xFE, 0xFF}, "111100"}},
         [] {
             EXPECT_EQ(pad_rumble_small[0], 0x00u);
             EXPECT_EQ(pad_rumble_large[0], 0x40u);
             EXPECT_EQ(pad_rumble_large[1], 0x00u);
         }},
        {"the fifth and sixth rumble bytes of an analog read drive the motors the map names",
         [] {
             plug_analog_port1();
             pad_rumble_small[0] = 0x99;
             pad_rumble_large[0] = 0x88;
         },
         {kEnterConfigAnalog,
          config_command(0x4D, {0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x01}, Bytes(6, 0xFF)),
          kLeaveConfig,
          {nullptr, kCtrlPort1, {0x01, 0x42, 0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66},
           {0xFF, 0x73, 0x5A, 0x7F, 0xFE, 0x30, 0x40, 0x10, 0x20}, "111111110"}},
         [] {
             EXPECT_EQ(pad_rumble_small[0], 0x55u);
             EXPECT_EQ(pad_rumble_large[0], 0x66u);
         }},
        {"the legacy set answers 43 with F3 5A and six zeros and never enters configuration mode",
         [] {
             plug_port1();
             sio_set_legacy_cfg(1);
         },
         {config_command(0x43, {0x00, 0x01}, kZeros6),
          digital_read(),
          config_command(0x46, {}, {0x00, 0x00, 0x01, 0x02, 0x00, 0x0A}),
          // 44 ends the transaction; the parameter 01 then reads as a new address byte.
          {nullptr, kCtrlPort1, {0x01, 0x44, 0x00, 0x01, 0x03}, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, "10010"},
          refused(0x4F)},
         [] {
             EXPECT_EQ(pad_in_config[0], 0u);
             EXPECT_EQ(pad_analog[0], 0u);
         }},
        {"the legacy set answers 4D with its fixed zeros, and its parameters still set the map",
         [] {
             plug_port1();
             sio_set_legacy_cfg(1);
         },
         {config_command(0x4D, {0x00, 0x00, 0x01, 0xFF, 0xFF, 0xFF, 0xFF}, kZeros6),
          config_command(0x4D, {0x00, 0x00, 0x01, 0xFF, 0xFF, 0xFF, 0xFF}, kZeros6),
          {nullptr, kCtrlPort1, {0x01, 0x42, 0x00, 0x55, 0x66}, {0xFF, 0x41, 0x5A, 0x7F, 0xFE}, "11110"}},
         [] {
             EXPECT_EQ(pad_rumble_small[0], 0x55u);
             EXPECT_EQ(pad_rumble_large[0], 0x66u);
         }},
        {"switching the reply set either way leaves configuration mode",
         plug_port1,
         {kEnterConfigDigital,
          full_read(0xF3),
          digital_read([] { sio_set_legacy_cfg(1); }),
          digital_read([] { sio_set_legacy_cfg(0); }),
          kEnterConfigDigital,
          full_read(0xF3),
          digital_read([] { sio_set_legacy_cfg(0); })},
         nullptr},
        {"a pad without configuration support ignores 43",
         [] {
             plug_port1();
             pad_supports_config[0] = 0;
         },
         {{nullptr, kCtrlPort1, {0x01, 0x43, 0x00, 0x01, 0x00}, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, "10010"},
          digital_read()},
         nullptr},
    });
}

// The replies of the configuration commands as the console's pad gives them:
// 45 carries the LED (analog mode) in byte 4; 46 and 4C answer by their
// parameter byte.
TEST_F(PadProtocol, configuration_commands_answer_the_consoles_replies)
{
    struct Row {
        const char* what;
        bool analog;
        bool legacy;
        uint8_t cmd;
        Bytes params;
        Bytes reply; // the six bytes after F3 5A
    } rows[] = {
        {"45, digital: LED off", false, false, 0x45, {}, {0x03, 0x02, 0x00, 0x02, 0x01, 0x00}},
        {"45, analog: LED on", true, false, 0x45, {}, {0x03, 0x02, 0x01, 0x02, 0x01, 0x00}},
        {"45 in the legacy set", true, true, 0x45, {}, {0x03, 0x02, 0x01, 0x02, 0x01, 0x00}},
        {"46 00", false, false, 0x46, {0x00, 0x00}, {0x00, 0x00, 0x01, 0x02, 0x00, 0x0A}},
        {"46 01", false, false, 0x46, {0x00, 0x01}, {0x00, 0x00, 0x01, 0x01, 0x01, 0x14}},
        {"46 01 in the legacy set", false, true, 0x46, {0x00, 0x01}, {0x00, 0x00, 0x01, 0x01, 0x01, 0x14}},
        {"47", false, false, 0x47, {0x00, 0x00}, {0x00, 0x00, 0x02, 0x00, 0x01, 0x00}},
        {"4C 00", false, false, 0x4C, {0x00, 0x00}, {0x00, 0x00, 0x00, 0x04, 0x00, 0x00}},
        {"4C 01", true, false, 0x4C, {0x00, 0x01}, {0x00, 0x00, 0x00, 0x07, 0x00, 0x00}},
        {"4C 01 in the legacy set", false, true, 0x4C, {0x00, 0x01}, {0x00, 0x00, 0x00, 0x07, 0x00, 0x00}},
        {"4F", false, false, 0x4F, {0x00, 0x00}, kZeros6},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        sio_reset();
        plug_port1();
        pad_analog[0] = r.analog;
        std::vector<Step> steps;
        if (r.legacy) {
            sio_set_legacy_cfg(1);
        } else {
            steps.push_back(r.analog ? kEnterConfigAnalog : kEnterConfigDigital);
        }
        steps.push_back(config_command(r.cmd, r.params, r.reply));
        run_case({r.what, [] {}, steps, nullptr});
        EXPECT_EQ(pad_analog[0], r.analog ? 1u : 0u);
    }
}

// A pad pulled out in the middle of a command answers nothing more: the rest
// of the selection is not acknowledged, and the parameters it would have
// taken (motor values, a mode, a rumble map) change nothing.
TEST_F(PadProtocol, a_pad_unplugged_mid_command_answers_nothing_more)
{
    struct Row {
        const char* what;
        bool config; // in configuration mode first
        Bytes send;  // the whole command; unplugged after its third byte
    } rows[] = {
        {"42 with motor values", false, {0x01, 0x42, 0x00, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x00}},
        {"44 to digital, locked", true, {0x01, 0x44, 0x00, 0x00, 0x03, 0x00, 0x00, 0x00, 0x00}},
        {"4D mapping both motors", true, {0x01, 0x4D, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00}},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        sio_reset();
        plug_analog_port1();
        pad_rumble_map[0][0] = 0x00; // the first parameter drives the small motor
        if (r.config) pad_in_config[0] = 1;
        const Transcript head = exchange(Bytes(r.send.begin(), r.send.begin() + 3), kCtrlPort1, false);
        EXPECT_EQ(head.acks, "111");
        pad_connected = 0;
        const Transcript rest = exchange(Bytes(r.send.begin() + 3, r.send.end()), kCtrlPort1);
        EXPECT_EQ(rest.answers, Bytes(r.send.size() - 3, 0xFF));
        EXPECT_EQ(rest.acks, std::string(r.send.size() - 3, '0'));
        EXPECT_EQ(pad_rumble_small[0], 0u);
        EXPECT_EQ(pad_rumble_large[0], 0u);
        EXPECT_EQ(pad_analog[0], 1u);
        EXPECT_EQ(analog_mode_locked[0], 0u);
        EXPECT_EQ(Bytes(pad_rumble_map[0], pad_rumble_map[0] + 6), (Bytes{0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}));
        // Plugged in again, it answers a whole read.
        mini_host_plug_pad(0, kButtons);
        pad_in_config[0] = 0;
        EXPECT_EQ(exchange(kRead8).acks, "111111110");
    }
}

TEST_F(PadProtocol, a_netplay_session_starts_both_ports_from_one_canonical_state)
{
    plug_port1();
    pad_analog[0] = 1;
    pad_in_config[1] = 1;
    pad_type_req[1] = 1;
    pad_rumble_map[0][0] = 0;
    pad_rumble_large[1] = 0x77;
    pad_supports_config[0] = 0;
    ctrl(kCtrlPort1);
    for (uint8_t b : {0x01, 0x42}) { // a transaction left open
        data(b);
        run(kByteCycles);
        acknowledge(kCtrlPort1);
    }
    ASSERT_EQ(active_device, kSioDevicePad);
    sio_netplay_canonicalize_session_pads();
    EXPECT_EQ(pad_state, 0u);
    EXPECT_EQ(pad_response_len, 0u);
    EXPECT_EQ(active_device, kSioDeviceNone);
    EXPECT_EQ(selected_slot, 0u);
    EXPECT_EQ(pad_connected, 3u);
    for (int p = 0; p < 2; ++p) {
        SCOPED_TRACE(p);
        EXPECT_EQ(pad_analog[p], 0u);
        EXPECT_EQ(pad_in_config[p], 0u);
        EXPECT_EQ(pad_type_req[p], -1);
        EXPECT_EQ(pad_buttons[p], 0xFFFFu);
        EXPECT_EQ(Bytes(pad_stick[p], pad_stick[p] + 4), Bytes(4, 0x80));
        EXPECT_EQ(Bytes(pad_rumble_map[p], pad_rumble_map[p] + 6), Bytes(6, 0xFF));
        EXPECT_EQ(pad_rumble_small[p] | pad_rumble_large[p], 0u);
        EXPECT_EQ(pad_supports_config[p], 1u);
    }
    ctrl(0);
    EXPECT_EQ(exchange(kRead4, kCtrlPort2).answers, (Bytes{0xFF, 0x41, 0x5A, 0xFF, 0xFF}));
}

} // namespace
