// The aspect cone: the game culls an object when the angle between the view
// direction and the object leaves a cone; while the view is widened the hook
// keeps objects that the wider view shows. An object is kept when it lies in
// the cone widened by the margin less the guard pixels, in the guard band up
// to the full margin, or (once it was inside) within a hysteresis band
// beyond, so that it does not flicker at the edge. Kept objects beyond the
// game's own cone may still be rejected when the render queue they go to is
// nearly full. The sites, registers and queue addresses are the game's, from
// its configuration (gpu_ws_set_aspect_cone); nothing here is saved.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "runtime/core/bus.h"
#include "runtime/core/cpu_state.h"
#include "runtime/core/game_host.h"
#include "runtime/gpu/ws.h"
#include "runtime/gpu/ws_internal.h"

namespace {

// Margins are in pixels on each side, so (margin + 160) / 160 is how much wider than the game's
// own view the cone becomes.
constexpr double kGameHalfW = 160.0;
// An entry seen 120 frames ago is still live; at 121 its slot may be claimed.
constexpr uint32_t kConeLiveFrames = 120;
constexpr int kConeProbes = 8;
// Type masks have 32 bits, so a larger type has no bit and would make the shift in queue_full
// undefined.
constexpr uint32_t kMaxObjectType = 31;

// Drops the top three address bits, as the setter does for the stored sites, so 0x80012340 and
// 0xA0012340 both find 0x00012340. With duplicate addresses the first site wins.
WsAspectConeSite* find_site(uint32_t pc)
{
    const uint32_t a = pc & 0x1FFFFFFFu;
    const int n = std::clamp(ws_aspect_cone_n, 0, int(kWsSiteCapacity));
    for (int i = 0; i < n; ++i) {
        if (ws_aspect_cone_sites[i].address == a) return &ws_aspect_cone_sites[i];
    }
    return nullptr;
}

// Totals only: the counters of each site lie in the site array and go when the setter zeroes it.
void clear_statistics(void)
{
    ws_aspect_cone_calls = ws_aspect_cone_43_identity = ws_aspect_cone_vanilla_keep = 0;
    ws_aspect_cone_visible_keep = ws_aspect_cone_guard_keep = ws_aspect_cone_hysteresis_keep = 0;
    ws_aspect_cone_outside_reject = ws_aspect_cone_queue_reject = 0;
    std::memset(ws_aspect_cone_queue_highwater, 0, sizeof ws_aspect_cone_queue_highwater);
}

// The hysteresis entry of (site, object): refreshed when present, else a
// free or stale slot, else the live one seen longest ago.
WsAspectConeState& state_for(uint32_t site, uint32_t object, uint32_t now)
{
    // The mask works as a modulo because the slot count is a power of two; probes past the last
    // slot wrap to the first.
    const uint32_t home = (((object >> 2) * 433u) ^ ((site >> 2) * 119u)) & (kWsConeStateSlots - 1);
    auto slot = [home](int k) -> WsAspectConeState& {
        return ws_aspect_cone_state[(home + uint32_t(k)) & (kWsConeStateSlots - 1)];
    };
    // Look through the whole probe range for a match before claiming anything. Taking an earlier
    // free slot at once would leave the real entry further along and lose its inside flag.
    for (int k = 0; k < kConeProbes; ++k) {
        WsAspectConeState& e = slot(k);
        if (e.site == site && e.object == object) {
            e.frame = now;
            return e;
        }
    }
    WsAspectConeState* oldest = nullptr;
    for (int k = 0; k < kConeProbes; ++k) {
        WsAspectConeState& e = slot(k);
        // Unsigned subtraction survives a wrap of the frame counter. If the counter went back, say
        // from 5000 to 10, the difference is huge and the entry counts as stale.
        const bool live = e.object != 0 && now - e.frame <= kConeLiveFrames;
        if (!live) {
            e = WsAspectConeState{site, object, now, 0};
            return e;
        }
        if (!oldest || now - e.frame > now - oldest->frame) oldest = &e;
    }
    *oldest = WsAspectConeState{site, object, now, 0};
    return *oldest;
}

// Verdict of the render-queue check: true when the object must be rejected.
bool queue_full(uint32_t object)
{
    // Without an object there is no type to read, so it counts as rejected.
    if (object == 0) return true;
    const uint32_t type = psx_read_byte(object + ws_aspect_cone_object_type_offset);
    if (type > kMaxObjectType) return false;
    for (int q = 0; q < 3; ++q) {
        // The first queue whose mask has the type decides alone; later queues are not consulted.
        if (!(ws_aspect_cone_queue_type_masks[q] & (1u << type))) continue;
        const uint32_t capacity = ws_aspect_cone_queue_capacities[q];
        const uint32_t count_addr = ws_aspect_cone_queue_count_addrs[q];
        if (capacity == 0 || count_addr == 0) return false;
        // With capacity 64 and reserve 8, objects are rejected from a count of 56. A reserve at or
        // above the capacity gives limit 0, which rejects at every count.
        const int64_t limit = std::max<int64_t>(int64_t(capacity) - ws_aspect_cone_queue_reserve, 0);
        return int64_t(psx_read_half(count_addr)) >= limit;
    }
    return false;
}

} // namespace

extern "C" {

int ws_aspect_cone_n = 0;
WsAspectConeSite ws_aspect_cone_sites[kWsSiteCapacity];
uint32_t ws_aspect_cone_forward_addr = 0;
uint32_t ws_aspect_cone_object_type_offset = 0;
int ws_aspect_cone_hysteresis_pixels = 0;
int ws_aspect_cone_queue_reserve = 0;
uint32_t ws_aspect_cone_queue_count_addrs[3];
uint32_t ws_aspect_cone_queue_capacities[3];
uint32_t ws_aspect_cone_queue_type_masks[3];
WsAspectConeState ws_aspect_cone_state[kWsConeStateSlots];
// Set by each widened call, so that the first unwidened call clears the hysteresis table and the
// following ones skip that work.
uint8_t ws_aspect_cone_wide_latched = 0;
uint64_t ws_aspect_cone_calls = 0, ws_aspect_cone_43_identity = 0, ws_aspect_cone_vanilla_keep = 0,
         ws_aspect_cone_visible_keep = 0, ws_aspect_cone_guard_keep = 0, ws_aspect_cone_hysteresis_keep = 0,
         ws_aspect_cone_outside_reject = 0, ws_aspect_cone_queue_reject = 0;
uint32_t ws_aspect_cone_queue_highwater[3];

// Tests an object position against the forward vector, whose components are in 4096ths and pair up
// as f0 with x, f1 with z and f2 with y. The sideways and vertical offsets from the view axis are
// compared separately, and the margin widens only the sideways limit. Returns 0 for a negative
// margin or an unconfigured threshold.
int psx_ws_aspect_cone_contains(int x, int z, int y, int f0, int f1, int f2, int cos_threshold, int margin)
{
    if (margin < 0 || cos_threshold < 1 || cos_threshold > 1023) return 0;
    const double R = std::hypot(double(f0), double(f1));
    // A view straight up or down has no horizontal direction, and R divides below.
    if (R < 1.0) return 0;
    const double dot = (double(f0) * x + double(f1) * z + double(f2) * y) / 4096.0;
    if (!(dot > 0.0)) return 0;
    const double c = cos_threshold / 1024.0;
    // The root is the tangent of the cone's half angle. Threshold 512 gives c = 0.5 and a tangent
    // of 1.732, so at depth 1000 the limit is 1732; a margin of 40 raises the sideways limit by
    // 200 / 160 to 2165.
    const double half_width = dot * std::sqrt((1.0 - c * c) / (c * c));
    const double lateral = std::fabs(double(x) * f1 - double(z) * f0) / R;
    const double vertical = std::fabs(double(f2) * (double(f0) * x + double(f1) * z) - R * R * y) / (4096.0 * R);
    return vertical <= half_width && lateral <= half_width * (margin + kGameHalfW) / kGameHalfW;
}

// Returns 0 to keep the object and 1 to cull it, the same sense as plain. An unknown site or an
// unwidened view hands plain back unchanged.
int psx_ws_aspect_cone_result(uint32_t pc, int plain, uint32_t object, int x16, int z16, int y16)
{
    WsAspectConeSite* site = find_site(pc);
    if (!site) return plain;
    ++ws_aspect_cone_calls;
    ++site->counters[kWsConeCalls];
    const int m = ws_margin();
    if (m < 1) {
        ++ws_aspect_cone_43_identity;
        ++site->counters[kWsConeIdentity];
        if (ws_aspect_cone_wide_latched) {
            std::memset(ws_aspect_cone_state, 0, sizeof ws_aspect_cone_state);
            ws_aspect_cone_wide_latched = 0;
        }
        return plain;
    }
    ws_aspect_cone_wide_latched = 1;
    // Sampled before any verdict, so the high-water marks also cover calls that the queue check
    // never sees.
    for (int q = 0; q < 3; ++q) {
        if (ws_aspect_cone_queue_count_addrs[q] == 0) continue;
        const uint32_t count = psx_read_half(ws_aspect_cone_queue_count_addrs[q]);
        ws_aspect_cone_queue_highwater[q] = std::max(ws_aspect_cone_queue_highwater[q], count);
    }
    // Fetched before the plain test, so that objects the game itself keeps are marked inside and
    // get the hysteresis when they drift out.
    WsAspectConeState& state = state_for(site->address, object, uint32_t(s_frame_count));

    auto keep = [&](uint64_t& total, int counter) {
        state.inside = 1;
        ++total;
        ++site->counters[counter];
        return 0;
    };
    // Also clears the inside flag after a queue rejection: an object in the hysteresis band then
    // has to come back within the full margin to be kept again.
    auto reject = [&](uint64_t& total, int counter) {
        state.inside = 0;
        ++total;
        ++site->counters[counter];
        return 1;
    };
    if (plain == 0) return keep(ws_aspect_cone_vanilla_keep, kWsConeVanillaKeep);

    // Positions are the low 16 bits of their registers, signed.
    const int x = int16_t(x16), z = int16_t(z16), y = int16_t(y16);
    const uint32_t f = ws_aspect_cone_forward_addr;
    const int f0 = int16_t(psx_read_half(f)), f1 = int16_t(psx_read_half(f + 2)), f2 = int16_t(psx_read_half(f + 4));
    const int t = site->cos_threshold;
    // A guard larger than the margin is cut to 0, since a negative margin would fail the test
    // outright. Objects kept here skip the queue check.
    if (psx_ws_aspect_cone_contains(x, z, y, f0, f1, f2, t, std::max(m - ws_cull_guard_pixels, 0)))
        return keep(ws_aspect_cone_visible_keep, kWsConeVisibleKeep);
    bool hysteresis = false;
    if (!psx_ws_aspect_cone_contains(x, z, y, f0, f1, f2, t, m)) {
        // With margin 60 and hysteresis 10, an object already inside is held up to 70, while a new
        // one between 60 and 70 is rejected.
        if (!state.inside ||
            !psx_ws_aspect_cone_contains(x, z, y, f0, f1, f2, t, m + ws_aspect_cone_hysteresis_pixels))
            return reject(ws_aspect_cone_outside_reject, kWsConeOutsideReject);
        hysteresis = true;
    }
    if (site->queue_check && queue_full(object)) return reject(ws_aspect_cone_queue_reject, kWsConeQueueReject);
    return hysteresis ? keep(ws_aspect_cone_hysteresis_keep, kWsConeHysteresisKeep)
                      : keep(ws_aspect_cone_guard_keep, kWsConeGuardKeep);
}

// Returns 1 with the verdict in out when the site applies, otherwise 0 with out untouched.
int psx_ws_aspect_cone_site(CPUState* ctx, uint32_t pc, uint32_t insn, int plain, int* out)
{
    if (!ctx) return 0;
    const WsAspectConeSite* site = find_site(pc);
    // A different instruction at the address means other code is there now, so the site does not
    // apply; insn 0 skips this comparison.
    if (!site || (insn != 0 && site->expected != insn)) return 0;
    const int r = psx_ws_aspect_cone_result(pc, plain, ctx->gpr[site->object_reg], int(ctx->gpr[site->x_reg]),
                                            int(ctx->gpr[site->z_reg]), int(ctx->gpr[site->y_reg]));
    if (out) *out = r;
    return 1;
}

// Replaces the whole configuration and drops all state gathered under the old one.
void gpu_ws_set_aspect_cone(const uint32_t* addresses, const uint32_t* expected, const int32_t* thresholds,
                            const uint8_t* object_regs, const uint8_t* x_regs, const uint8_t* z_regs,
                            const uint8_t* y_regs, const uint8_t* queue_checks, int count, uint32_t forward_addr,
                            uint32_t type_offset, int hysteresis_pixels, int queue_reserve,
                            const uint32_t* queue_count_addrs, const uint32_t* queue_capacities,
                            const uint32_t* queue_type_masks)
{
    const int n = std::clamp(count, 0, int(kWsSiteCapacity));
    std::memset(ws_aspect_cone_sites, 0, sizeof ws_aspect_cone_sites);
    // The mask keeps the index within the 32 general registers; a null array selects register 0.
    auto reg = [](const uint8_t* regs, int i) { return uint8_t(regs ? regs[i] & 31 : 0); };
    for (int i = 0; i < n; ++i) {
        WsAspectConeSite& s = ws_aspect_cone_sites[i];
        s.address = addresses ? addresses[i] & 0x1FFFFFFFu : 0;
        s.expected = expected ? expected[i] : 0;
        s.cos_threshold = thresholds ? thresholds[i] : 0;
        s.object_reg = reg(object_regs, i);
        s.x_reg = reg(x_regs, i);
        s.z_reg = reg(z_regs, i);
        s.y_reg = reg(y_regs, i);
        // Unlike the other arrays, a null one here means on: every site gets the queue check.
        s.queue_check = queue_checks ? queue_checks[i] != 0 : 1;
    }
    ws_aspect_cone_n = n;
    ws_aspect_cone_forward_addr = forward_addr;
    ws_aspect_cone_object_type_offset = type_offset;
    ws_aspect_cone_hysteresis_pixels = hysteresis_pixels;
    ws_aspect_cone_queue_reserve = queue_reserve;
    for (int q = 0; q < 3; ++q) {
        ws_aspect_cone_queue_count_addrs[q] = queue_count_addrs ? queue_count_addrs[q] : 0;
        ws_aspect_cone_queue_capacities[q] = queue_capacities ? queue_capacities[q] : 0;
        ws_aspect_cone_queue_type_masks[q] = queue_type_masks ? queue_type_masks[q] : 0;
    }
    // Entries are keyed by site address, so old ones could lend their inside flag to a newly
    // configured site.
    std::memset(ws_aspect_cone_state, 0, sizeof ws_aspect_cone_state);
    ws_aspect_cone_wide_latched = 0;
    clear_statistics();
}

} // extern "C"
