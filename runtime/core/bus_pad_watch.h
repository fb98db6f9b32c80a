// The arm state of the controller-read store watch, set by the controller
// port: the next RAM store whose low byte equals the armed value is recorded
// in the bus's watch ring, then the watch disarms. Kept out of the bus's
// public header because its short names belong to the port's vocabulary.
#pragma once

#include <cstdint>

extern "C" {

extern int s_armed;
extern uint8_t s_armed_value;
extern uint16_t s_armed_state;
extern uint8_t s_armed_idx;
extern uint8_t s_armed_slot;

} // extern "C"
