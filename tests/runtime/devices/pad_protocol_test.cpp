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

const Step kEnterConfig = {nullptr, kCtrlPort1, {0x01, 0x43, 0x00, 0x01, 0x00}, {}, nullptr};
const Step kLeaveConfig = {nullptr, kCtrlPort1, {0x01, 0x43, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}, {}, nullptr};
const Bytes kRead8 = {0x01, 0x42, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
const Bytes kRead4 = {0x01, 0x42, 0x00, 0x00, 0x00};

void plug_port1()
{
    mini_host_plug_pad(0, kButtons);
    std::memcpy(pad_stick[0], kSticks.data(), 4);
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
        if (s.acks) {
            EXPECT_EQ(t.answers, s.answers);
            EXPECT_EQ(t.acks, s.acks);
        }
    }
    if (c.check) c.check();
}

TEST_F(PadProtocol, transcripts_of_reads_modes_and_configuration)
{
    const Case cases[] = {
        {"digital read: ID 41, 5A, the buttons; all but the last acknowledged",
         plug_port1,
         {{nullptr, kCtrlPort1, kRead4, {0xFF, 0x41, 0x5A, 0x7F, 0xFE}, "11110"}},
         nullptr},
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
         {{[] { pad_type_req[0] = 1; }, kCtrlPort1, kRead8, {0xFF, 0x73, 0x5A, 0x7F, 0xFE, 0x30, 0x40, 0x10, 0x20},
           "111111110"}},
         [] { EXPECT_EQ(pad_type_req[0], -1); }},
        {"43 enters configuration mode; 42 then answers F3 with buttons and sticks; 43 leaves",
         plug_port1,
         {{nullptr, kCtrlPort1, {0x01, 0x43, 0x00, 0x01, 0x00}, {0xFF, 0x41, 0x5A, 0x7F, 0xFE}, "11110"},
          {nullptr, kCtrlPort1, kRead8, {0xFF, 0xF3, 0x5A, 0x7F, 0xFE, 0x30, 0x40, 0x10, 0x20}, "111111110"},
          {nullptr, kCtrlPort1, kLeaveConfig.send, {0xFF, 0xF3, 0x5A, 0, 0, 0, 0, 0, 0}, "111111110"},
          {nullptr, kCtrlPort1, kRead4, {0xFF, 0x41, 0x5A, 0x7F, 0xFE}, "11110"}},
         nullptr},
        {"44 01 03 switches to analog and locks it against host requests until 44 01 02",
         plug_port1,
         {kEnterConfig,
          {nullptr, kCtrlPort1, {0x01, 0x44, 0x00, 0x01, 0x03, 0x00, 0x00, 0x00, 0x00},
           {0xFF, 0xF3, 0x5A, 0, 0, 0, 0, 0, 0}, "111111110"},
          kLeaveConfig,
          {[] { pad_type_req[0] = 0; }, kCtrlPort1, kRead8, {0xFF, 0x73, 0x5A, 0x7F, 0xFE, 0x30, 0x40, 0x10, 0x20},
           "111111110"},
          kEnterConfig, // 44 also drops the request that waited
          {nullptr, kCtrlPort1, {0x01, 0x44, 0x00, 0x01, 0x02, 0x00, 0x00, 0x00, 0x00}, {}, nullptr},
          kLeaveConfig,
          {[] { pad_type_req[0] = 0; }, kCtrlPort1, kRead4, {0xFF, 0x41, 0x5A, 0x7F, 0xFE}, "11110"}},
         nullptr},
        {"45 reports analog mode; outside configuration mode it ends the transaction",
         [] {
             plug_port1();
             pad_analog[0] = 1;
         },
         {{nullptr, kCtrlPort1, {0x01, 0x45, 0x00}, {0xFF, 0xFF, 0xFF}, "100"},
          kEnterConfig,
          {nullptr, kCtrlPort1, {0x01, 0x45, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00},
           {0xFF, 0xF3, 0x5A, 0x03, 0x01, 0x01, 0x02, 0x01, 0x00}, "111111110"},
          {nullptr, kCtrlPort1, {0x01, 0x48, 0x00}, {0xFF, 0xFF, 0xFF}, "100"}},
         nullptr},
        {"the rumble map set by 4D routes 42's parameters to the small and the large motor",
         [] {
             plug_port1();
             pad_rumble_small[0] = 0x99;
         },
         {kEnterConfig,
          {nullptr, kCtrlPort1, {0x01, 0x4D, 0x00, 0x00, 0x01, 0xFF, 0xFF, 0xFF, 0xFF},
           {0xFF, 0xF3, 0x5A, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, "111111110"},
          {nullptr, kCtrlPort1, {0x01, 0x4D, 0x00, 0x00, 0x01, 0xFF, 0xFF, 0xFF, 0xFF},
           {0xFF, 0xF3, 0x5A, 0x00, 0x01, 0xFF, 0xFF, 0xFF, 0xFF}, "111111110"},
          kLeaveConfig,
          {nullptr, kCtrlPort1, {0x01, 0x42, 0x00, 0x00, 0x40, 0xFF}, {0xFF, 0x41, 0x5A, 0x7F, 0xFE, 0xFF}, "111100"}},
         [] {
             EXPECT_EQ(pad_rumble_small[0], 0x00u);
             EXPECT_EQ(pad_rumble_large[0], 0x40u);
             EXPECT_EQ(pad_rumble_large[1], 0x00u);
         }},
        {"the legacy set answers 43 with F3 5A and six zeros and never enters configuration mode",
         [] {
             plug_port1();
             sio_set_legacy_cfg(1);
         },
         {{nullptr, kCtrlPort1, {0x01, 0x43, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00},
           {0xFF, 0xF3, 0x5A, 0, 0, 0, 0, 0, 0}, "111111110"},
          {nullptr, kCtrlPort1, kRead4, {0xFF, 0x41, 0x5A, 0x7F, 0xFE}, "11110"},
          {nullptr, kCtrlPort1, {0x01, 0x46, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00},
           {0xFF, 0xF3, 0x5A, 0x00, 0x00, 0x01, 0x02, 0x00, 0x0A}, "111111110"},
          // 44 ends the transaction; the parameter 01 then reads as a new address byte.
          {nullptr, kCtrlPort1, {0x01, 0x44, 0x00, 0x01, 0x03}, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, "10010"}},
         [] {
             EXPECT_EQ(pad_in_config[0], 0u);
             EXPECT_EQ(pad_analog[0], 0u);
         }},
        {"a pad without configuration support ignores 43",
         [] {
             plug_port1();
             pad_supports_config[0] = 0;
         },
         {{nullptr, kCtrlPort1, {0x01, 0x43, 0x00, 0x01, 0x00}, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, "10010"},
          {nullptr, kCtrlPort1, kRead4, {0xFF, 0x41, 0x5A, 0x7F, 0xFE}, "11110"}},
         nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        sio_reset();
        run_case(c);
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
