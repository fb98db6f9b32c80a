// onet datagrams as a peer sends them, through the checking decoder. The
// first byte chooses whether the datagram's trailer is recomputed first, so
// that the payload checks behind it are reached as well.
#include "net/onet/onet.h"

#include <cstring>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1) return 0;
    const bool fix_trailer = data[0] & 1;
    std::vector<uint8_t> frame(data + 1, data + size);
    if (fix_trailer && frame.size() >= 14) {
        const uint32_t h = onet_fnv1a(frame.data(), frame.size() - 4);
        memcpy(frame.data() + frame.size() - 4, &h, 4);
    }
    const uint32_t magic = frame.size() >= 4 ? uint32_t(frame[0] | frame[1] << 8 | frame[2] << 16 | uint32_t(frame[3]) << 24) : 0;
    ONetMsg msg;
    if (onet_proto_decode(frame.data(), frame.size(), magic, &msg) == 0) {
        if (msg.input_count > kONetMaxInputEntries || msg.chunk_len > kONetChunkBytes ||
            msg.seal_count > kONetMaxSealRows)
            __builtin_trap();
        for (uint32_t i = 0; i < msg.input_count; ++i)
            if (msg.inputs[i].length > kONetInputBytes) __builtin_trap();
    }
    return 0;
}
