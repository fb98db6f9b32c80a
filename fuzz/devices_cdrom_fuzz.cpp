// The CD-ROM drive's state record as a state file or a netplay peer hands it
// over, in either of its forms (4,932 bytes, or 4,936 with the cycles a fast
// stream held for a slow guest), followed by a script of what the guest and
// the clock then do. The check and the reader must agree on every record,
// and a refusal changes nothing; a record they take must
// write back as it came, but for the fields the reader rebuilds (due cycles
// that had passed, the sector slot's impossible count or position, the
// sector frame written as 0), and be a fixed point from then on; the drive
// then runs on it against a small disc with data, XA and CD-DA tracks, so
// that a record that should have been refused shows up under the sanitizers.
#include <cstring>
#include <filesystem>
#include <memory>
#include <vector>

#include "runtime/core/bus.h"
#include "runtime/core/pst_cursor.h"
#include "runtime/core/timing/clock.h"
#include "runtime/devices/devices.h"
#include "runtime/disc/disc.h"
#include "tests/runtime/devices/cdrom_images.h"
#include "tests/support/mini_host.h"
#include "tests/support/pending_stubs.h"

namespace {

constexpr size_t kRecord = kCdromSnapshotBytes;
constexpr size_t kHoldRecord = kCdromSnapshotHoldBytes;

// The disc: the XA test image as track 1, then two short audio tracks, the
// first with a pregap. Made once per process, removed at exit.
PS1::ISOReader* fuzz_disc()
{
    static std::unique_ptr<disc_fixture::TempDir> dir;
    static std::unique_ptr<PS1::ISOReader> disc;
    if (disc) return disc.get();
    dir = std::make_unique<disc_fixture::TempDir>();
    cdrom_test::build_xa_image(dir->path());
    const std::vector<uint8_t> a2 = disc_fixture::audio_frames(20, 440.0, 3);
    const std::vector<uint8_t> a3 = disc_fixture::audio_frames(10, 660.0, 5);
    disc_fixture::write_file(dir->path() / "a2.bin", a2.data(), a2.size());
    disc_fixture::write_file(dir->path() / "a3.bin", a3.data(), a3.size());
    disc_fixture::write_text(dir->path() / "fuzz.cue", "FILE \"xa.bin\" BINARY\r\n  TRACK 01 MODE2/2352\r\n"
                                                       "    INDEX 01 00:00:00\r\n"
                                                       "FILE \"a2.bin\" BINARY\r\n  TRACK 02 AUDIO\r\n"
                                                       "    INDEX 00 00:00:00\r\n    INDEX 01 00:00:02\r\n"
                                                       "FILE \"a3.bin\" BINARY\r\n  TRACK 03 AUDIO\r\n"
                                                       "    INDEX 01 00:00:00\r\n");
    disc = std::make_unique<PS1::ISOReader>();
    if (!disc->Open((dir->path() / "fuzz.cue").string())) __builtin_trap();
    std::atexit([] {
        disc.reset();
        dir.reset();
    });
    return disc.get();
}

void put32(uint8_t* p, uint32_t v)
{
    for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}
int32_t get32(const uint8_t* p)
{
    return int32_t(uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24);
}

// What a taken record writes back as; a hold comes back as it came.
std::vector<uint8_t> as_written(const uint8_t* rec, size_t length)
{
    std::vector<uint8_t> e(rec, rec + length);
    if (get32(&e[17]) < 0) put32(&e[17], 0); // a presentation that had passed
    const int32_t count = get32(&e[2413]);
    const int32_t slot_count = (count < 0 || count > 2340) ? 0 : count;
    const int32_t index = get32(&e[2405]);
    const int32_t slot_index = (index < 0 || index > slot_count) ? 0 : index;
    put32(&e[2405], uint32_t(slot_index));
    put32(&e[2409], slot_count >= 1 && slot_index < slot_count ? 1u : 0u);
    put32(&e[2413], uint32_t(slot_count));
    put32(&e[4781], 0);
    if (!get32(&e[4892]) || get32(&e[4896]) < 0) put32(&e[4896], 0); // no second response, or one already due
    return e;
}

// The script after the record: pairs of (operation, value).
void run_script(const uint8_t* p, size_t n)
{
    for (size_t i = 0; i + 1 < n; i += 2) {
        const uint8_t op = p[i], v = p[i + 1];
        const uint32_t port = 0x1F801800u + ((op >> 3) & 3u);
        switch (op & 7u) {
        case 0: psx_write_byte(port, v); break;
        case 1: (void)psx_read_byte(port); break;
        case 2:
            psx_cyc_charge(uint32_t(v) * 4099u + 1u);
            psx_devices_mmio_sync();
            break;
        case 3: cdrom_advance(uint32_t(v) << (op >> 5)); break;
        case 4: (void)cdrom_cycles_to_irq(0xFFFFFFFFu); break;
        case 5: cdrom_accelerate_after_savestate(); break;
        case 6:
            for (int k = 0; k < 600; ++k) (void)psx_read_byte(0x1F801802u); // drain the data port
            break;
        default: {
            cdrom_debug_record r;
            cdrom_debug_snapshot(&r);
            break;
        }
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    PS1::ISOReader* disc = fuzz_disc();
    mini_host_reset();
    g_stub.log_enabled = false;
    iso_handle = (size & 1) ? nullptr : disc;
    g_disc_speed_divisor = 1;
    g_instant_max_per_frame = 32;

    // The whole input as a record: only a record of the right length is taken.
    const int whole = cdrom_snapshot_check(data, uint32_t(size));
    if (cdrom_snapshot_read(data, uint32_t(size)) != whole) __builtin_trap();

    // The input's first bytes in both forms; the longer one taken is the
    // record, and the drive must hold just it (a refusal after it changed
    // nothing).
    size_t length = 0;
    for (size_t len : {kRecord, kHoldRecord}) {
        if (size < len) break;
        const int taken = cdrom_snapshot_check(data, uint32_t(len));
        if (cdrom_snapshot_read(data, uint32_t(len)) != taken) __builtin_trap();
        if (taken) length = len;
    }
    if (!length) return 0;
    pst_cursor measure{nullptr, nullptr, 0};
    cdrom_snap_emit(&measure);
    if (measure.count != length) __builtin_trap();
    std::vector<uint8_t> back(length), again(length);
    cdrom_snapshot_write(back.data());
    if (back != as_written(data, length)) __builtin_trap();
    if (!cdrom_snapshot_read(back.data(), uint32_t(length))) __builtin_trap();
    cdrom_snapshot_write(again.data());
    if (again != back) __builtin_trap();

    run_script(data + length, size - length);
    return 0;
}
