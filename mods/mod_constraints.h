// How a package's constraints judge option values. Now the ordering rule that
// the manifest reader proves for the options' defaults and that selections are
// held to; the evaluation against a selection, the pull-in and cascade of
// required features and version requirements join it with the resolver.
#pragma once

#include <functional>
#include <string>

#include "mods/mod_package.h"

namespace CorvalithV4 {

// Gives the value text an option id holds in the constraint's feature.
using ModValueLookup = std::function<std::string(const std::string& option_id)>;

// Whether the values of an ordered_integer constraint's options keep its order,
// pair by adjacent pair. Each value must be a canonical integer ("constraint
// references a non-integer value"); the first pair out of order gives "<label>
// must be less than or equal to <label>" (nondecreasing) or "... greater than or
// equal to ..." (any other direction), naming each option by its label, or by
// its id when the feature has no such option. Fewer than two options always
// hold. Any other kind gives false without a message. The message replaces
// *error when error is not null; on true error is left alone.
bool constraint_satisfied(const ModPackage& package, const ModConstraint& constraint, const ModValueLookup& lookup,
                          std::string* error);

} // namespace CorvalithV4
