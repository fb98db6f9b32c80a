// The [[constraint]] tables of a manifest: each names a feature of the package
// and either orders integer options of that feature (whose defaults must
// already keep the order) or requires another feature, optionally with an
// option of it at a given value. Constraints are not compared with each other.
#include <set>

#include "mods/manifest/manifest_reader.h"
#include "mods/mod_constraints.h"
#include "mods/mod_messages.h"
#include "mods/mod_rules.h"

namespace CorvalithV4 {

namespace {

constexpr TextRow<ModConstraintKind> kConstraintKinds[] = {
    {"ordered_integer", ModConstraintKind::ordered_integer},
    {"requires_feature", ModConstraintKind::requires_feature},
};

constexpr TextRow<ModOrderDirection> kOrderDirections[] = {
    {"nondecreasing", ModOrderDirection::nondecreasing},
    {"nonincreasing", ModOrderDirection::nonincreasing},
};

void read_requires_feature(const ManifestReading& reading, const toml::value& element, ModConstraint& constraint)
{
    const ModPackage& package = reading.package;
    if (reading.format_version < 4) manifest_fail(kMsgRequiresFeatureVersion);
    constraint.requires_feature = required_string(element, "requires_feature");
    if (!find_feature(package, constraint.requires_feature)) manifest_fail(kMsgRequiresFeatureUnknown);
    constraint.requires_option = lenient_string(element, "requires_option");
    constraint.requires_value = lenient_string(element, "requires_value");
    if (constraint.requires_option.empty() != constraint.requires_value.empty()) {
        manifest_fail(kMsgRequiresFeaturePair);
    }
    if (constraint.requires_option.empty()) return;
    // The option belongs to the required feature, not to the constraint's own.
    const ModOption* option = find_option(package, constraint.requires_feature, constraint.requires_option);
    if (!option) manifest_fail(kMsgRequiresFeatureOption);
    if (!valid_option_value(*option, constraint.requires_value)) manifest_fail(kMsgRequiresFeatureValue);
}

void read_ordered_integer(const ManifestReading& reading, const toml::value& element, ModConstraint& constraint)
{
    const ModPackage& package = reading.package;
    const std::string direction = required_string(element, "direction");
    constraint.options = toml::find<std::vector<std::string>>(element, "options");

    const auto* row = find_text_row(kOrderDirections, direction);
    if (!row) manifest_fail(kMsgOrderedDirection);
    constraint.direction = row->value;
    if (constraint.options.size() < 2) manifest_fail(kMsgOrderedTooFew);

    std::set<std::string> seen;
    for (const std::string& id : constraint.options) {
        const ModOption* option = find_option(package, constraint.feature, id);
        if (!option || option->type != ModOptionType::integer) manifest_fail(kMsgOrderedOptions);
        if (!seen.insert(id).second) manifest_fail(kMsgOrderedDuplicate);
    }

    // A fresh selection starts from the defaults, so they must keep the order.
    const auto default_of = [&](const std::string& id) {
        return find_option(package, constraint.feature, id)->default_value;
    };
    std::string reason;
    if (!constraint_satisfied(package, constraint, default_of, &reason)) manifest_fail(kMsgConstraintDefaults + reason);
}

} // namespace

void read_constraints(ManifestReading& reading)
{
    if (!reading.root.contains("constraint")) return;
    // Even an empty table counts as using constraints.
    if (reading.format_version < 3) manifest_fail(kMsgConstraintVersion);
    for (const toml::value& element : toml::find(reading.root, "constraint").as_array()) {
        ModConstraint constraint;
        // Read even in a legacy package, where it must name "legacy".
        constraint.feature = required_string(element, "feature");
        const std::string kind = required_string(element, "kind");
        if (!find_feature(reading.package, constraint.feature)) manifest_fail(kMsgConstraintFeature);

        const auto* row = find_text_row(kConstraintKinds, kind);
        if (!row) manifest_fail(kMsgConstraintKind);
        constraint.kind = row->value;

        if (constraint.kind == ModConstraintKind::requires_feature) {
            read_requires_feature(reading, element, constraint);
        } else {
            read_ordered_integer(reading, element, constraint);
        }
        reading.package.constraints.push_back(std::move(constraint));
    }
}

} // namespace CorvalithV4
