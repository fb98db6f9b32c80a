// The rules that give a package's [[constraint]] and [[dependency]] tables
// their meaning: one constraint judged against option values or a selection,
// the whole-package check that the selection editors and the resolver run,
// the pull-in of the features a feature requires when it is switched on and
// the cascade that switches features off when what they require is gone, and
// the version requirements of dependencies. Pure computation: nothing here
// touches files or the runtime. A caller that wants to know whether a change
// would be accepted applies it to a copy of the selection and judges the copy.
#pragma once

#include <functional>
#include <set>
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

// One constraint against a selection. It holds while its own feature is
// undeclared or off, since constraints bind enabled features only. Ordered
// integers are judged on the options' effective values; requires_feature
// fails with "requires <name> to be enabled" or "requires <name> <option
// label> = <value>", naming a feature or option by its id when it has no
// label. Any other kind fails with "unsupported constraint kind".
bool runtime_constraint_satisfied(const ModPackage& package, const ModSelection& selection,
                                  const ModConstraint& constraint, std::string* error);

// Every constraint of the package, in manifest order; at the first failure the
// failing constraint's feature id and message go to the out texts that are
// given, which stay unchanged on true.
bool package_constraints_satisfied(const ModPackage& package, const ModSelection& selection,
                                   std::string* feature_id, std::string* message);

// Switches on, in the selection, every feature that feature_id requires,
// with the option values the requirements name, recursively; the
// requirements of each feature are applied once per call. visited holds the
// features on the current path, so a cycle of requirements ends without
// error, and is as it was given when the call returns. A requirement of a feature the package lacks, or of the implicit
// feature, fails with "<feature_id>: has an invalid feature requirement";
// the selection is then partly changed and must be discarded.
bool apply_feature_requirements(const ModPackage& package, ModSelection& selection, const std::string& feature_id,
                                std::set<std::string>& visited, std::string* error);

// Switches off (explicitly) every enabled feature whose requires_feature
// constraint no longer holds, and then those that required a feature it
// switched off, until nothing changes, so that a chain of requirements falls
// whatever order the manifest lists it in.
void cascade_unsatisfied_feature_requirements(const ModPackage& package, ModSelection& selection);

// Whether version meets requirement, blanks around it and after its
// operator left out: empty and "*" take any version; ">=", "<=", "<", ">"
// compare by compare_semver with the rest of the text; "^B" wants both texts
// to be versions of B's major number and at least B (for every major, 0
// included); anything else must equal the version byte for byte.
bool version_satisfies(const std::string& version, const std::string& requirement);

} // namespace CorvalithV4
