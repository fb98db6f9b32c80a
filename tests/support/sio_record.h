// Serial-port state records (section 13) for tests that fill or inspect the
// machine: the record's field offsets and a random record from a seed whose
// every state, port and index lies in range, so that the port reads it and
// writes it back byte for byte. Test-only.
#pragma once

#include <cstdint>
#include <vector>

#include "runtime/devices/sio.h"

namespace sio_record {

// Offsets of the record's fields the tests name.
enum : uint32_t {
    kStat = 2,
    kCtrl = 6,
    kPadAnalog = 10,
    kPadConnected = 12,
    kPadState = 13,
    kSelectedSlot = 17,
    kPadResponse = 21,
    kPadResponseLen = 29,
    kPadResponseIdx = 30,
    kPadTypeReq = 34, // two i16, ports 1 and 2
    kMcState = 38,
    kMcSlot = 42,
    kMcData = 51,
    kMcDataIdx = 179,
    kMcFlag = 184,
    kSaved = 185, // two saved commands of 143 bytes
    kSavedBytes = 143,
    kSavedDataIdx = 137, // within a saved command
    kSavedFlag = 142,
    kActiveDevice = 471,
    kTimingActive = 475,
    kShiftActive = 479,
    kShiftRemaining = 484,
    kBusOwner = 513,
    kIrqPendingByteSeq = 537,
    kRumbleMap = 541,
    kRumbleSmall = 553,
    kRumbleLarge = 555,
};

inline uint32_t rd32(const std::vector<uint8_t>& r, uint32_t off)
{
    return uint32_t(r[off]) | uint32_t(r[off + 1]) << 8 | uint32_t(r[off + 2]) << 16 | uint32_t(r[off + 3]) << 24;
}

inline void wr32(std::vector<uint8_t>& r, uint32_t off, uint32_t v)
{
    for (int i = 0; i < 4; ++i) r[off + i] = uint8_t(v >> (8 * i));
}

inline std::vector<uint8_t> random_record(uint32_t seed)
{
    std::vector<uint8_t> r(kSioRecordBytes);
    uint32_t s = seed * 2654435761u + 1;
    for (uint8_t& b : r) {
        s = s * 1664525u + 1013904223u;
        b = uint8_t(s >> 24);
    }
    auto bound32 = [&](uint32_t off, uint32_t n) { wr32(r, off, rd32(r, off) % n); };
    bound32(kPadState, 3);
    bound32(kSelectedSlot, 2);
    r[kPadResponseLen] = uint8_t(r[kPadResponseLen] % 9);
    r[kPadResponseIdx] = uint8_t(r[kPadResponseIdx] % (r[kPadResponseLen] + 1));
    for (uint32_t port = 0; port < 2; ++port) {
        const int8_t req = int8_t(r[kPadTypeReq + 2 * port] % 3) - 1; // -1, 0 or 1, sign-extended
        r[kPadTypeReq + 2 * port] = uint8_t(req);
        r[kPadTypeReq + 2 * port + 1] = req < 0 ? 0xFF : 0x00;
    }
    bound32(kMcState, 23);
    bound32(kMcSlot, 2);
    bound32(kMcDataIdx, 129);
    for (uint32_t k = 0; k < 2; ++k) {
        bound32(kSaved + k * kSavedBytes, 23);
        bound32(kSaved + k * kSavedBytes + kSavedDataIdx, 129);
    }
    bound32(kActiveDevice, 3);
    bound32(kBusOwner, 4);
    return r;
}

} // namespace sio_record
