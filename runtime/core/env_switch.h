// Environment switches: the one reader every area uses for a PSX_* variable
// that turns something on or off, or carries a number or a name. The
// convention, everywhere:
// - A switch is read once, on first use, into a static that starts at -1
//   (unread); psx_env_switch does the caching. Tests and hosts that change the
//   environment later reset the static to -1 (each area has a reset).
// - Unset and empty are the same: the switch keeps its default.
// - A value starting with an on word ("1") turns it on, one starting with an
//   off word ("0") turns it off. Any other value keeps the default for a
//   switch that only a "1" turns on, and turns on a switch that any set value
//   turns on (which of the two a switch is, its owner says).
// Numbers and names go through psx_env_text, so that empty means unset for
// them too; how a number is parsed stays with its owner.
#pragma once

extern "C" {

enum : int {
    kPsxEnvUnset = -1, // null or empty
    kPsxEnvOff = 0,    // starts with an off word
    kPsxEnvOn = 1,     // starts with an on word
    kPsxEnvOther = 2,  // anything else
};

// The variable's text, or null when it is unset or empty.
const char* psx_env_text(const char* name);
// Classifies a switch value (null or empty: unset).
int psx_env_word(const char* value);
// The switch a value gives: dflt when unset, 0 or 1 for an off or on word,
// other for any other value.
int psx_env_switch_value(const char* value, int dflt, int other);
// Reads the switch into *cache (0 or 1) and returns it.
int psx_env_switch_read(int* cache, const char* name, int dflt, int other);
// The switch, read once: a cache that holds a decision already (>= 0) is
// returned as it is. Inline, so that a hot path pays one compare.
static inline int psx_env_switch(int* cache, const char* name, int dflt, int other)
{
    return *cache >= 0 ? *cache : psx_env_switch_read(cache, name, dflt, other);
}
// atoi-style number (leading digits, optional sign); dflt when unset or empty.
long psx_env_number(const char* name, long dflt);

} // extern "C"
