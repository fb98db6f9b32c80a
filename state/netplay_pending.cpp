// Stand-in for the rollback engine's per-frame pump, which the session step
// calls in rollback mode: weak, answering "nothing happened". Delete it when
// the pump lands.
#include "state/state.h"

extern "C" {
[[gnu::weak]] void psx_netplay_rb_pump(void) {} // stand-in: rollback per-frame pump
}
