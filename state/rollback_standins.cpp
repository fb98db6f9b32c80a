// Stand-ins for the neighbours of the rollback engine that are not written
// yet: the wire reconciliation's input delay and fork recovery, and the
// netplay start-up record's CD bisect setting and fork-recovery restart.
// Each is weak, so the real definition wins once it lands, and each answers
// as the neighbour does in its default mode: real-delay consumption (tick t
// plays wire frame t), no fork under recovery. Delete a stand-in when its
// code lands.
#include <cstdint>

#include "state/rollback_engine.h"

extern "C" {

[[gnu::weak]] uint32_t s_cd_bisect_arm_span = 48; // stand-in: netplay start-up record

[[gnu::weak]] void psx_netplay_hc_fork_recovery_restart(void) {} // stand-in: netplay start-up record

} // extern "C"

namespace state_rollback {

[[gnu::weak]] uint32_t rb_wire_frame(uint32_t tick) { return tick; } // stand-in: wire reconciliation
[[gnu::weak]] void rb_fork_recovery_reset(void) {}                   // stand-in: wire reconciliation

} // namespace state_rollback
