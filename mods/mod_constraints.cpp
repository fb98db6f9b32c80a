// Constraint evaluation, the pull-in and cascade of required features, and
// version requirements (see mod_constraints.h).
#include "mods/mod_constraints.h"

#include <algorithm>
#include <cstdint>
#include <map>
#include <string_view>
#include <vector>

#include "mods/mod_messages.h"
#include "mods/mod_rules.h"
#include "mods/package_store.h"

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

bool runtime_constraint_satisfied(const ModPackage& package, const ModSelection& selection,
                                  const ModConstraint& constraint, std::string* error)
{
    if (!package_feature_enabled(package, selection, constraint.feature)) return true;
    switch (constraint.kind) {
    case ModConstraintKind::ordered_integer: {
        const auto lookup = [&](const std::string& option_id) {
            return effective_option_value(package, selection, constraint.feature, option_id);
        };
        return constraint_satisfied(package, constraint, lookup, error);
    }
    case ModConstraintKind::requires_feature: {
        const std::string& required_id = constraint.requires_feature;
        const ModFeature* required = find_feature(package, required_id);
        const std::string& name = required && !required->name.empty() ? required->name : required_id;
        if (!required || !selection_feature_enabled(selection, *required)) {
            return fail(error, kMsgRequiresPrefix + name + kMsgToBeEnabled);
        }
        if (constraint.requires_option.empty()) return true;
        if (effective_option_value(package, selection, required_id, constraint.requires_option) ==
            constraint.requires_value) {
            return true;
        }
        const ModOption* option = find_option(package, required_id, constraint.requires_option);
        const std::string& option_label =
            option && !option->label.empty() ? option->label : constraint.requires_option;
        return fail(error, kMsgRequiresPrefix + name + " " + option_label + kMsgRequiresValue + constraint.requires_value);
    }
    }
    return fail(error, kMsgUnsupportedConstraint);
}

bool package_constraints_satisfied(const ModPackage& package, const ModSelection& selection, std::string* feature_id,
                                   std::string* message)
{
    for (const ModConstraint& constraint : package.constraints) {
        std::string error;
        if (runtime_constraint_satisfied(package, selection, constraint, &error)) continue;
        if (feature_id) *feature_id = constraint.feature;
        if (message) *message = error;
        return false;
    }
    return true;
}

bool apply_feature_requirements(const ModPackage& package, ModSelection& selection, const std::string& feature_id,
                                std::set<std::string>& visited, std::string* error)
{
    // A depth-first walk with its own stack, so that a long chain of
    // requirements cannot exhaust the call stack. visited is the current
    // path, which ends a cycle; done holds the features whose requirements
    // were already applied in this call: walking each path anew, as a pure
    // path set would, takes exponential time on a ladder of features that
    // each require the next two, and applies the same values again.
    struct Frame {
        std::string feature;
        size_t next = 0; // the constraint to look at next
    };
    std::vector<Frame> path;
    std::set<std::string> done;
    const auto enter = [&](const std::string& id) {
        if (done.count(id) || !visited.insert(id).second) return;
        path.push_back({id, 0});
    };
    const auto leave_all = [&] {
        for (const Frame& frame : path) visited.erase(frame.feature);
    };
    enter(feature_id);
    while (!path.empty()) {
        Frame& frame = path.back();
        const std::vector<ModConstraint>& constraints = package.constraints;
        while (frame.next < constraints.size() && !(constraints[frame.next].kind == ModConstraintKind::requires_feature &&
                                                    constraints[frame.next].feature == frame.feature)) {
            ++frame.next;
        }
        if (frame.next == constraints.size()) {
            visited.erase(frame.feature);
            done.insert(frame.feature);
            path.pop_back();
            continue;
        }
        const ModConstraint& constraint = constraints[frame.next++];
        const ModFeature* required = find_feature(package, constraint.requires_feature);
        if (!required || required->legacy) {
            const std::string message = frame.feature + kMsgInvalidFeatureRequirement;
            leave_all();
            return fail(error, message);
        }
        ModFeatureSelection& chosen = selection.features[constraint.requires_feature];
        chosen.enabled = true;
        chosen.enabled_set = true;
        if (!constraint.requires_option.empty()) {
            chosen.option_values[constraint.requires_option] = constraint.requires_value;
        }
        enter(constraint.requires_feature); // may move frame: it is not used again this round
    }
    return true;
}

void cascade_unsatisfied_feature_requirements(const ModPackage& package, ModSelection& selection)
{
    // Switching a feature off can only break the requirements on that
    // feature, so only those are judged again. Passes over every constraint
    // until nothing changed reach the same features but take one pass per
    // link of a chain, and a manifest can hold thousands of links.
    std::multimap<std::string, size_t> requiring; // required feature id -> constraint positions
    std::vector<size_t> pending;
    for (size_t i = 0; i < package.constraints.size(); ++i) {
        const ModConstraint& constraint = package.constraints[i];
        if (constraint.kind != ModConstraintKind::requires_feature) continue;
        requiring.emplace(constraint.requires_feature, i);
        pending.push_back(i);
    }
    std::reverse(pending.begin(), pending.end()); // taken from the back: manifest order first
    while (!pending.empty()) {
        const ModConstraint& constraint = package.constraints[pending.back()];
        pending.pop_back();
        const ModFeature* feature = find_feature(package, constraint.feature);
        if (!feature || feature->legacy || !selection_feature_enabled(selection, *feature)) continue;
        if (runtime_constraint_satisfied(package, selection, constraint, nullptr)) continue;
        ModFeatureSelection& chosen = selection.features[constraint.feature];
        chosen.enabled = false;
        chosen.enabled_set = true;
        const auto [first, last] = requiring.equal_range(constraint.feature);
        for (auto it = first; it != last; ++it) pending.push_back(it->second);
    }
}

bool version_satisfies(const std::string& version, const std::string& requirement)
{
    // Blanks around the requirement or after its operator are spacing, not
    // part of the version: kept, they would make the operand no version,
    // compared byte for byte, so that ">= 2.0.0" held for 1.4.2.
    const auto trimmed = [](std::string_view text) {
        const size_t first = text.find_first_not_of(" \t");
        if (first == std::string_view::npos) return std::string();
        return std::string(text.substr(first, text.find_last_not_of(" \t") - first + 1));
    };
    const std::string wanted = trimmed(requirement);
    if (wanted.empty() || wanted == "*") return true;
    // The two-character operators are tested before the one-character ones they begin with.
    const auto operand = [&](size_t length) { return trimmed(std::string_view(wanted).substr(length)); };
    if (wanted.starts_with(">=")) return compare_semver(version, operand(2)) >= 0;
    if (wanted.starts_with("<=")) return compare_semver(version, operand(2)) <= 0;
    if (wanted.starts_with('<')) return compare_semver(version, operand(1)) < 0;
    if (wanted.starts_with('^')) {
        const std::string base_text = operand(1);
        const SemanticVersion have = parse_semver(version);
        const SemanticVersion base = parse_semver(base_text);
        return have.valid && base.valid && have.major == base.major && compare_semver(version, base_text) >= 0;
    }
    if (wanted.starts_with('>')) return compare_semver(version, operand(1)) > 0;
    return version == wanted;
}

} // namespace CorvalithV4
