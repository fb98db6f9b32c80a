// The working register set of one GTE command, unpacked from the COP2 block
// of the CPU context and written back in canonical form when the command
// ends. Internal to the GTE.
#pragma once

#include <cstdint>

namespace Corvalith::GTE {

struct GTEState {
    // data registers
    int16_t v[3][3];  // V0-V2: x, y, z
    uint8_t rgbc[4];  // R, G, B, CODE
    uint16_t otz;
    int16_t ir[4];    // IR0-IR3
    int16_t sx[3];    // screen FIFO SXY0-SXY2
    int16_t sy[3];
    uint16_t sz[4];   // SZ0-SZ3
    uint32_t rgb[3];  // colour FIFO RGB0-RGB2
    uint32_t res1;
    int32_t mac[4];   // MAC0-MAC3
    uint32_t lzcs;
    // control registers
    int16_t rt[3][3]; // rotation
    int32_t tr[3];    // translation
    int16_t llm[3][3]; // light directions
    int32_t bk[3];    // background colour
    int16_t lcm[3][3]; // light colours
    int32_t fc[3];    // far colour
    int32_t ofx, ofy; // screen offset, 16.16
    uint16_t h;       // projection plane distance
    int16_t dqa;
    int32_t dqb;
    int16_t zsf3, zsf4;
    uint32_t flag;
};

} // namespace Corvalith::GTE
