// A single disc image (raw or cooked sectors) as a user picks it: the volume
// descriptor the reader takes its volume id and root directory from, and the
// identity scan for the ISO9660 header, the boot serial and the region.
#include "fuzz/disc_reads.h"
#include "fuzz/fuzz_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string path = fuzz_write_input(data, size, ".iso").string();
    PS1::ISOReader reader;
    if (reader.Open(path)) {
        fuzz_read_mounted(reader);
        if (reader.volume_id.size() > 32) __builtin_trap();
    }
    const CorvalithV4::DiscIdentity id = CorvalithV4::identify_disc(path, "ABCD-01234", 0, true, true, nullptr);
    if (!id.boot_serial.empty() && id.boot_serial.size() != 10) __builtin_trap();
    if (id.volume_id.size() > 32) __builtin_trap();
    return 0;
}
