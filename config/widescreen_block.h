// The load-acceleration probe and the widescreen tables of game.toml (internal
// to config/; load_game_config calls these after the recompiler lists, in this
// order). Like the rest of game.toml they are read strictly: the first broken
// rule throws one message and ends the load, so the order of the checks inside
// each reader is the order in which faults are reported.
#pragma once

#include <toml.hpp>

#include "config/game_config.h"

namespace CorvalithV4 {

// [load_accel.vsync_query]: five addresses given together or not at all; the
// site lists and event_horizon_any are read only with the addresses.
void read_load_accel_block(const toml::value& root, GameConfig& config);

// [widescreen] in five passes: its own keys and [[widescreen.signed_x_bound]],
// then [widescreen.cull], [widescreen.bg2d], [widescreen.backdrop] and
// [widescreen.dome]. Without [widescreen] every member keeps its default.
void read_widescreen_block(const toml::value& root, GameConfig& config);

// [widescreen.cull] with its keep, angle and aspect-cone sites (the second pass).
void read_widescreen_cull(const toml::value& cull, GameConfig& config);

// Instruction forms the site records must hold (a 32-bit MIPS I word).
bool ws_is_keep_form(uint32_t word);        // SLT, SLTU, SLTI or SLTIU
bool ws_is_angle_form(uint32_t word);       // ADDI/ADDIU rt, zero, imm with imm in [1, 1023]
bool ws_is_aspect_cone_form(uint32_t word); // signed SLTI, or SLT with a zero shift field
bool ws_is_lui(uint32_t word);

} // namespace CorvalithV4
