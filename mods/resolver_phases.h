// Internal to the resolver: the phases that ModPackageManager::resolve
// (resolver.cpp) runs for each package of the plan and over the plan as a
// whole, and the small rules they share. Each phase appends to the plan it is
// given and reports problems as texts in its messages, never by failing.
#pragma once

#include <algorithm>
#include <string>
#include <vector>

#include "mods/mod_plan.h"
#include "mods/package_store.h"

namespace CorvalithV4 {

// One package of the plan with the selection it resolves under.
struct ModPlanPackage {
    const ModPackage& version;
    const ModSelection& selection;
};

// "<package>/<feature>" followed by text: the form of every problem of one feature.
inline std::string feature_problem(const std::string& package_id, const std::string& feature_id,
                                   const std::string& text)
{
    return package_id + "/" + feature_id + text;
}

// Every option of the conditions holds exactly its required value.
bool conditions_hold(const ModPlanPackage& package, const std::string& feature_id, const ModConditions& conditions);

// Entries (patches, overlays, plugins) in ascending order value, entries of
// equal order as the manifest lists them.
template <typename Entry>
void sort_by_order(std::vector<const Entry*>& entries)
{
    std::stable_sort(entries.begin(), entries.end(),
                     [](const Entry* a, const Entry* b) { return a->order < b->order; });
}

// plan_writes.cpp: the package's patches that apply, as guarded writes.
void expand_patches(const ModPlanPackage& package, ModResolution& plan);

// plan_entries.cpp: the derived discs of a switched-on legacy package, the
// overlays with their payloads read and checked, the registered plugins and
// the chosen resources. when_feature conditions of overlays look at the
// active set with the store's selections.
void add_derived_discs(const ModPlanPackage& package, ModResolution& plan);
void add_overlays(const ModPlanPackage& package, const ModActiveSet& active, const ModPackageManager& store,
                  ModResolution& plan);
void add_plugins(const ModPlanPackage& package, ModResolution& plan);
void add_resources(const ModPlanPackage& package, ModResolution& plan);

// plan_checks.cpp: the plan-wide checks in their order (derived-disc
// providers, plugins, writes, overlays), dropping duplicates and the later
// side of every disagreement; and the canonical text of an ok plan.
void check_plan(ModResolution& plan);
std::string canonical_plan_text(const ModResolution& plan, const ModPackageManager& store,
                                const std::string& disc_sha256);

} // namespace CorvalithV4
