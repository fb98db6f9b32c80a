// The serial port's state record as a peer or a savestate hands it over (the
// first 581, 557 or 541 bytes of the input), then guest traffic through the port
// (the rest, two bytes an operation): the check and the reader agree, a record
// they refuse leaves the port as it was, and whatever a record held, the bytes
// that follow stay inside the port's buffers and the card's image.
#include <cstring>

#include "runtime/core/timing/clock.h"
#include "runtime/core/timing/irq.h"
#include "runtime/devices/sio.h"
#include "runtime/gpu/gpu.h"
#include "runtime/gpu/gpu_front.h"
#include "tests/support/mini_host.h"
#include "tests/support/pending_stubs.h"

namespace {

uint8_t s_card[kMemcardBytes];
bool s_ready = false;

void setup_once()
{
    if (s_ready) return;
    s_ready = true;
    mini_host_reset();
    g_stub.log_enabled = false;
    g_b = &SW_BACKEND;
    gpu_write_gp1(0);
    for (uint32_t i = 0; i < kMemcardBytes; ++i) s_card[i] = uint8_t(i * 7 + (i >> 7));
    s_card[0] = 'M';
    s_card[1] = 'C';
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    setup_once();
    sio_reset();
    mini_host_insert_card(0, s_card); // no file: nothing is written
    mini_host_plug_pad(0);
    mini_host_plug_pad(1);
    i_stat = i_mask = 0;

    const uint32_t len = size >= kSioRecordBytes         ? kSioRecordBytes
                         : size >= kSioRecordRumbleBytes ? kSioRecordRumbleBytes
                         : size >= kSioRecordOldBytes    ? kSioRecordOldBytes
                                                         : uint32_t(size);
    uint8_t before[kSioRecordBytes], after[kSioRecordBytes];
    sio_snapshot_write(before);
    const int ok = sio_snapshot_check(data, len);
    const int read = sio_snapshot_read(data, len);
    if (ok != read) __builtin_trap();
    if (!read) {
        sio_snapshot_write(after);
        if (std::memcmp(before, after, sizeof before) != 0) __builtin_trap();
    }

    for (size_t i = len; i + 1 < size; i += 2) {
        const uint8_t op = data[i], v = data[i + 1];
        switch (op & 3u) {
        case 0: sio_write(kSioBase, v); break;
        case 1: sio_write(kSioBase + 0xA, uint32_t(v) | uint32_t(op & 0x30u) << 8); break;
        case 2: psx_advance_cycles(uint32_t(v) * 16u + 1u); break;
        default: sio_read(kSioBase + (op & 0x0Cu)); break;
        }
    }
    // What the port holds afterwards is a record it accepts again.
    sio_snapshot_write(after);
    if (!sio_snapshot_check(after, kSioRecordBytes)) __builtin_trap();
    return 0;
}
