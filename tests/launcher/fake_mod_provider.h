// A scripted mod provider for the launcher's mods page tests: packages with
// versions, options and choices, features with options, owner files and
// findings, all kept as the records the provider hands out. Slots can be
// told to fail with a message (or on their nth call), the five feature slots
// and the text slots can be left out, and every call that changes something
// is logged. Changes act on the records, so the next frame shows them the
// way a real provider's working selection would. Test-only.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "launcher/orbel_launcher.h"

namespace launcher_test {

struct FakeModPackage {
    OrbelLauncherCModPackage record{};
    std::vector<OrbelLauncherCModOption> options;
    std::map<std::string, std::vector<OrbelLauncherCModChoice>> choices; // by option id
    std::vector<OrbelLauncherCModVersion> versions;
};

struct FakeModFeature {
    OrbelLauncherCModFeature record{};
    std::vector<OrbelLauncherCModOption> options;
    std::map<std::string, std::vector<OrbelLauncherCModChoice>> choices;
    std::vector<OrbelLauncherCModResource> resources;
    std::vector<OrbelLauncherCModDiagnostic> diagnostics;
};

// What installing an archive adds to the records.
struct FakeModArchive {
    FakeModPackage package;
    std::vector<FakeModFeature> features;
};

// How a slot fails: on every call (on_call 0) or only on its nth call.
struct FakeModFailure {
    std::string message;
    int on_call = 0;
};

struct FakeModProvider {
    std::vector<FakeModPackage> packages;
    std::vector<FakeModFeature> features;
    // The diagnostics of no package and no feature: the store's own findings.
    std::vector<OrbelLauncherCModDiagnostic> store_findings;
    // Archives by path; installing any other path adds a bare package named
    // after the file.
    std::map<std::string, FakeModArchive> archives;
    // Slot name ("install", "feature_enable", "package_get", ...) to failure.
    std::map<std::string, FakeModFailure> failures;
    // The text the error slot answers; a failure sets it to its message.
    std::string error;
    bool error_slot = true;
    std::vector<std::string> calls; // "feature_enable pkg feat 1", ...
    std::map<std::string, int> call_counts;

    // The table: with or without the five feature slots; extension and label
    // are the text slots (null when empty).
    OrbelLauncherCModProvider table(bool with_features = true);
    std::string extension;
    std::string file_label;
};

FakeModPackage fake_package(const char* id, const char* name, const char* version);
FakeModFeature fake_feature(const char* package_id, const char* id, const char* name, const char* group);
OrbelLauncherCModDiagnostic fake_finding(const char* message);
OrbelLauncherCModOption fake_option(const char* id, const char* label, int kind, const char* value);

} // namespace launcher_test
