// The environment-switch reader: the on and off words, the empty-is-unset
// rule and the read-once cache of env_switch.h. Only the raw lookup lives
// here; every switch's default and meaning stay with its owner.
#include "runtime/core/env_switch.h"

#include <cstdlib>
#include <cstring>
#include <iterator>

namespace {

// A value starting with one of these words is on, or off.
constexpr const char* kOnWords[] = {"1"};
constexpr const char* kOffWords[] = {"0"};

bool starts_with_any(const char* value, const char* const* words, size_t n)
{
    for (size_t i = 0; i < n; ++i) {
        if (std::strncmp(value, words[i], std::strlen(words[i])) == 0) return true;
    }
    return false;
}

} // namespace

extern "C" {

const char* psx_env_text(const char* name)
{
    const char* v = name ? std::getenv(name) : nullptr;
    return (v && v[0]) ? v : nullptr;
}

int psx_env_word(const char* value)
{
    if (!value || !value[0]) return kPsxEnvUnset;
    if (starts_with_any(value, kOnWords, std::size(kOnWords))) return kPsxEnvOn;
    if (starts_with_any(value, kOffWords, std::size(kOffWords))) return kPsxEnvOff;
    return kPsxEnvOther;
}

int psx_env_switch_value(const char* value, int dflt, int other)
{
    switch (psx_env_word(value)) {
    case kPsxEnvUnset: return dflt;
    case kPsxEnvOn: return 1;
    case kPsxEnvOff: return 0;
    default: return other;
    }
}

int psx_env_switch_read(int* cache, const char* name, int dflt, int other)
{
    *cache = psx_env_switch_value(psx_env_text(name), dflt, other) ? 1 : 0;
    return *cache;
}

long psx_env_number(const char* name, long dflt)
{
    const char* v = psx_env_text(name);
    return v ? std::strtol(v, nullptr, 10) : dflt;
}

} // extern "C"
