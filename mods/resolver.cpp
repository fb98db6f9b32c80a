// The resolver's entry and its first three phases: which installed versions
// take part for the game image (activation), whether each agrees with the
// others and with its own rules (package checks), and the order in which the
// later phases expand them (dependencies first). Any problem found before the
// expansion ends the resolution with a plan that only reports; problems of
// the later phases are all collected before the plan is refused.
#include <set>

#include "mods/mod_constraints.h"
#include "mods/mod_messages.h"
#include "mods/mod_rules.h"
#include "mods/resolver_phases.h"

namespace CorvalithV4 {

namespace {

constexpr char kBuiltinPrefix[] = "builtin:";
constexpr size_t kBuiltinPrefixLength = sizeof kBuiltinPrefix - 1;

bool target_matches(const ModTarget& target, const std::string& game_id, const std::string& exe_sha256,
                    const std::string& disc_sha256)
{
    return (target.game_id == game_id || target.game_id == "*") &&
           (target.exe_sha256.empty() || target.exe_sha256 == exe_sha256) &&
           (target.disc_sha256.empty() || target.disc_sha256 == disc_sha256);
}

// The version of each installed id that takes part: the one its selection
// picks, when a feature of it is on and a target names this game image.
ModActiveSet activate(const ModPackageManager& store, const std::string& game_id, const std::string& exe_sha256,
                      const std::string& disc_sha256, std::vector<std::string>& messages)
{
    ModActiveSet active;
    for (const auto& [id, versions] : store.packages) {
        const ModSelection& selection = store.selection_of(id);
        const ModPackage* version = find_selected(store.packages, id, selection);
        if (!version) {
            messages.push_back(kMsgNotInstalled + id);
            continue;
        }
        // A package that is switched off is not asked which game it is for.
        const auto on = [&](const ModFeature& feature) { return selection_feature_enabled(selection, feature); };
        if (std::none_of(version->features.begin(), version->features.end(), on)) continue;
        const auto matches = [&](const ModTarget& target) {
            return target_matches(target, game_id, exe_sha256, disc_sha256);
        };
        if (std::none_of(version->targets.begin(), version->targets.end(), matches)) {
            messages.push_back(kMsgNotTargeted + id);
            continue;
        }
        active[id] = version;
    }
    return active;
}

// Stored values of options of enabled features that the option would refuse.
void check_stored_values(const ModPackage& version, const ModSelection& selection, std::vector<std::string>& messages)
{
    for (const ModOption& option : version.options) {
        const ModFeature* feature = find_feature(version, option.feature);
        if (!feature || !selection_feature_enabled(selection, *feature)) continue;
        const std::map<std::string, std::string>* values = &selection.option_values;
        if (!feature->legacy) {
            const auto chosen = selection.features.find(feature->id);
            values = chosen == selection.features.end() ? nullptr : &chosen->second.option_values;
        }
        if (!values) continue;
        const auto value = values->find(option.id);
        if (value != values->end() && !valid_option_value(option, value->second)) {
            messages.push_back(feature_problem(version.id, feature->id, kMsgInvalidValueFor + option.id));
        }
    }
}

void check_package(const ModPackageManager& store, const ModActiveSet& active, const std::string& id,
                   const ModPackage& version, std::vector<std::string>& messages)
{
    const ModSelection& selection = store.selection_of(id);
    for (const ModRequirement& dependency : version.dependencies) {
        const auto it = active.find(dependency.id);
        if (it == active.end()) {
            messages.push_back(id + kMsgRequiresEnabled + dependency.id);
        } else if (!version_satisfies(it->second->version, dependency.version)) {
            messages.push_back(id + kMsgRequiresVersion + dependency.id + " " + dependency.version);
        }
    }
    for (const std::string& conflict : version.conflicts) {
        if (active.count(conflict)) messages.push_back(id + kMsgConflictsWith + conflict);
    }
    std::string feature_id;
    std::string message;
    if (!package_constraints_satisfied(version, selection, &feature_id, &message)) {
        messages.push_back(feature_problem(id, feature_id, ": " + message));
    }
    if (store.selections.count(id)) check_stored_values(version, selection, messages);
    if (version.resolver.starts_with(kBuiltinPrefix)) {
        const std::string resolver_id = version.resolver.substr(kBuiltinPrefixLength);
        if (!builtin_resolvers().count(resolver_id)) messages.push_back(id + kMsgResolverUnavailable + resolver_id);
    }
}

enum class Visit { in_progress, done };

// Places id after the active packages it depends on, each in ascending id
// order. Reaching a package that is still in progress is a cycle: reported
// with that package's id, and the walk goes on so that each package is placed once.
void visit(const ModActiveSet& active, const std::string& id, std::map<std::string, Visit>& states,
           ModResolution& plan)
{
    const auto state = states.find(id);
    if (state != states.end()) {
        if (state->second == Visit::in_progress) plan.messages.push_back(kMsgDependencyCycle + id);
        return;
    }
    states[id] = Visit::in_progress;
    const ModPackage* version = active.at(id);
    std::set<std::string> dependencies;
    for (const ModRequirement& dependency : version->dependencies) {
        if (active.count(dependency.id)) dependencies.insert(dependency.id);
    }
    for (const std::string& dependency : dependencies) visit(active, dependency, states, plan);
    states[id] = Visit::done;
    plan.packages.push_back(version);
}

void run_builtin_resolver(const ModPackageManager& store, const ModActiveSet& active, const ModPlanPackage& package,
                          ModResolution& plan)
{
    const auto it = builtin_resolvers().find(package.version.resolver.substr(kBuiltinPrefixLength));
    if (it == builtin_resolvers().end()) return; // reported by the package checks
    const ModBuiltinResolverContext context{active, store.selections};
    if (!it->second(package.version, package.selection, context, plan.writes, plan.messages) &&
        plan.messages.empty()) {
        plan.messages.push_back(package.version.id + kMsgResolverFailed);
    }
}

// A refused plan only reports: nothing of it may be applied.
void keep_only_problems(ModResolution& plan)
{
    plan.packages.clear();
    plan.writes.clear();
    plan.overlays.clear();
    plan.derived_discs.clear();
    plan.plugins.clear();
    plan.resources.clear();
}

} // namespace

std::map<std::string, ModBuiltinResolver>& builtin_resolvers()
{
    static std::map<std::string, ModBuiltinResolver> resolvers;
    return resolvers;
}

bool conditions_hold(const ModPlanPackage& package, const std::string& feature_id, const ModConditions& conditions)
{
    for (const auto& [option_id, required] : conditions) {
        if (effective_option_value(package.version, package.selection, feature_id, option_id) != required) {
            return false;
        }
    }
    return true;
}

ModResolution ModPackageManager::resolve(const std::string& game_id, const std::string& exe_sha256,
                                         const std::string& disc_sha256) const
{
    ModResolution plan;
    const ModActiveSet active = activate(*this, game_id, exe_sha256, disc_sha256, plan.messages);
    for (const auto& [id, version] : active) check_package(*this, active, id, *version, plan.messages);
    std::map<std::string, Visit> states;
    for (const auto& [id, version] : active) visit(active, id, states, plan);
    if (!plan.messages.empty()) {
        keep_only_problems(plan);
        return plan;
    }

    for (const ModPackage* version : plan.packages) {
        const ModPlanPackage package{*version, selection_of(version->id)};
        if (version->resolver == "declarative") {
            add_derived_discs(package, plan);
            expand_patches(package, plan);
        } else if (version->resolver.starts_with(kBuiltinPrefix)) {
            run_builtin_resolver(*this, active, package, plan);
        }
        add_overlays(package, active, *this, plan);
        add_plugins(package, plan);
        add_resources(package, plan);
    }
    check_plan(plan);

    if (!plan.messages.empty()) {
        keep_only_problems(plan);
        return plan;
    }
    plan.fingerprint = fingerprint_text(canonical_plan_text(plan, *this, disc_sha256));
    plan.ok = true;
    return plan;
}

} // namespace CorvalithV4
