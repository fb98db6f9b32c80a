// What the widescreen files share among themselves and with nobody else:
// the raw margin, the frame arithmetic of the stamps, the viewport edge and
// the per-file resets that ws_reset runs.
#pragma once

#include <cstdint>

#include "runtime/gpu/ws.h"

// M as every hook computes it afresh; widened when it is 1 or more.
int ws_margin(void);
inline bool ws_widened(void) { return ws_margin() >= 1; }
// The configured display aspect is wider than 4:3 (and has a usable
// denominator).
bool ws_wider_than_43(void);
// Frames since a stamp, as an unsigned difference, so that "long ago" and a
// stamp from a later frame (after a state load) both read as old.
uint32_t ws_frames_since(int stamp);
// L: the split viewport's left edge when a split layout applies, else 0.
int ws_viewport_left(void);
// The drawing area overlaps the split viewport at vx, vw wide, within the
// displayed lines.
bool ws_split_viewport_drawn(int vx, int vw);
// x is one of the display bases GP1(05h) remembered.
bool ws_is_display_base(int x);

// The nine explicit site lists with their counts, in configuration order.
struct WsSiteList {
    uint32_t* sites;
    int* count;
};
extern const WsSiteList kWsExplicitLists[9];

// The live sprite tag of the packet at source (or of its node header, the
// word before it); null when none or the source is unknown.
const WsTag* ws_tag_lookup(uint32_t source);

void ws_hooks_reset(void);
void ws_prepass_reset(void);
