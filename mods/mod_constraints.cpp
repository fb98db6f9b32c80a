// Constraint evaluation (see mod_constraints.h).
#include "mods/mod_constraints.h"

#include <cstdint>

#include "mods/mod_messages.h"
#include "mods/mod_rules.h"

namespace CorvalithV4 {

namespace {

bool fail(std::string* error, const std::string& message)
{
    if (error) *error = message;
    return false;
}

// An option as a message names it: its label, even an empty one, when the
// feature declares it; its id otherwise.
std::string option_name(const ModPackage& package, const std::string& feature_id, const std::string& option_id)
{
    const ModOption* option = find_option(package, feature_id, option_id);
    return option ? option->label : option_id;
}

} // namespace

bool constraint_satisfied(const ModPackage& package, const ModConstraint& constraint, const ModValueLookup& lookup,
                          std::string* error)
{
    if (constraint.kind != ModConstraintKind::ordered_integer) return false;
    const bool nondecreasing = constraint.direction == ModOrderDirection::nondecreasing;
    for (size_t i = 1; i < constraint.options.size(); ++i) {
        const std::string& earlier_id = constraint.options[i - 1];
        const std::string& later_id = constraint.options[i];
        // The later value is asked for only once the earlier one is known good.
        int64_t earlier = 0;
        int64_t later = 0;
        if (!parse_canonical_int64(lookup(earlier_id), earlier) || !parse_canonical_int64(lookup(later_id), later)) {
            return fail(error, kMsgNonIntegerValue);
        }
        if (nondecreasing ? earlier <= later : earlier >= later) continue;
        return fail(error, option_name(package, constraint.feature, earlier_id) +
                               (nondecreasing ? kMsgOrderLessEqual : kMsgOrderGreaterEqual) +
                               option_name(package, constraint.feature, later_id));
    }
    return true;
}

} // namespace CorvalithV4
