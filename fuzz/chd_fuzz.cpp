// CHD files as a user hands them to the disc reader: the container (header,
// Huffman-coded hunk map, metadata list), the CD codecs of every hunk, and the
// track layout the metadata describes. A file either mounts or fails with a
// reason; no field may size an allocation or a read past what the file holds.
#include "fuzz/disc_reads.h"
#include "fuzz/fuzz_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    PS1::ISOReader reader;
    if (!reader.Open(fuzz_write_input(data, size, ".chd").string())) {
        if (reader.last_error.empty() || reader.is_open) __builtin_trap();
        return 0;
    }
    fuzz_read_mounted(reader);
    return 0;
}
