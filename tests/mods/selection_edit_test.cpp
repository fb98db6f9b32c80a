// The selection editors, driven step by step on one store of a legacy
// package in two versions and a feature-style package whose features require
// one another and keep two options in order: after every step the answer,
// the message and what the store then reports are checked.
#include <gtest/gtest.h>

#include "tests/mods/resolver_test_support.h"

namespace {

using namespace resolver_test;

// Runs one long table of edits in order against a single store, so a step starts from what the
// earlier ones left behind. For a step the loop hands the editor an error string that already
// holds a marker, then compares the returned bool, that string and a one-line summary of both
// packages made by state(). A refused step must leave the summary as it was, and an accepted one
// spells out the new summary in full. Moving, adding or dropping a step therefore means rewriting
// the summaries after it.
const std::string kClassicBody = "[[option]]\nid = \"shadow\"\nlabel = \"Shadow\"\ntype = \"boolean\"\n" +
                                 integer_option("legacy", "scale", "Scale", 4, 1);

// Switching on hud asks only for base, while sharp also asks for detail at 2 and zoom asks for
// near at 9 in camera. Since far starts at 5, zoom's demand cannot be met without breaking near <=
// far in camera, which is what makes the zoom step fail. The starting values 1 and 5 keep that
// order. The resources art and pack take a file and a folder, so both kinds of path check can be
// tried.
const std::string kDeluxeBody =
    feature("base", false) + feature("hud", false) + feature("sharp", false) + feature("camera", false) +
    feature("zoom", false) +
    integer_option("base", "detail", "Detail", 3, 1) + integer_option("camera", "near", "Near", 10, 1) +
    integer_option("camera", "far", "Far", 10, 5) +
    "[[resource]]\nfeature = \"base\"\nid = \"art\"\nlabel = \"Art\"\nformat = \"file\"\n"
    "[[resource]]\nfeature = \"base\"\nid = \"pack\"\nlabel = \"Pack\"\nformat = \"folder\"\n"
    "[[constraint]]\nfeature = \"hud\"\nkind = \"requires_feature\"\nrequires_feature = \"base\"\n"
    "[[constraint]]\nfeature = \"sharp\"\nkind = \"requires_feature\"\nrequires_feature = \"base\"\n"
    "requires_option = \"detail\"\nrequires_value = \"2\"\n"
    "[[constraint]]\nfeature = \"camera\"\nkind = \"ordered_integer\"\ndirection = \"nondecreasing\"\n"
    "options = [\"near\", \"far\"]\n"
    "[[constraint]]\nfeature = \"zoom\"\nkind = \"requires_feature\"\nrequires_feature = \"camera\"\n"
    "requires_option = \"near\"\nrequires_value = \"9\"\n";

class ModsSelectionEdit : public ResolverTest {
protected:
    // What the store reports of the two packages.
    std::string state() const
    {
        // The text goes through the store's query functions and not through its selections map, so
        // it shows effective values, not recorded ones. When the selected version is gone, shadow
        // and scale read as empty although shadow was set to true.
        std::string text;
        // No package comes back when the selected version is not installed; the check for null
        // then prints none as the version.
        const ModPackage* classic = store_.selected_package("classic");
        text += "classic " + (classic ? classic->version : std::string("none")) +
                (store_.feature_enabled("classic", "legacy") ? " on" : " off") +
                " shadow=" + store_.feature_option_value("classic", "legacy", "shadow") +
                " scale=" + store_.feature_option_value("classic", "legacy", "scale") + " | deluxe";
        // Features are printed in this fixed order, whatever order they were switched on in. Each
        // brings its own leading blank, so with none on the text runs straight from deluxe to
        // detail.
        for (const char* feature : {"base", "hud", "sharp", "camera", "zoom"}) {
            if (store_.feature_enabled("deluxe", feature)) text += std::string(" ") + feature;
        }
        text += " detail=" + store_.feature_option_value("deluxe", "base", "detail") +
                " near=" + store_.feature_option_value("deluxe", "camera", "near") +
                " far=" + store_.feature_option_value("deluxe", "camera", "far") +
                " art=" + store_.feature_resource_path("deluxe", "base", "art") +
                " pack=" + store_.feature_resource_path("deluxe", "base", "pack");
        return text;
    }
};

TEST_F(ModsSelectionEdit, each_change_is_made_whole_or_refused_with_the_selection_kept)
{
    // Both versions have the same options, so choices made under 2.0.0 still fit 1.0.0. With no
    // version chosen the highest one counts, which is why the start line says 2.0.0.
    add("classic", manifest("classic", kClassicBody, "1.0.0"), "1.0.0");
    add("classic", manifest("classic", kClassicBody, "2.0.0"), "2.0.0");
    add("deluxe", manifest("deluxe", kDeluxeBody));
    scan();
    const fs::path file = dir_ / "art.png";
    const fs::path folder = dir_ / "pack";
    const fs::path link = dir_ / "art-link";
    write_file(file, "png");
    fs::create_directories(folder);
    // The link step expects the link's own path to be kept, not the path of the file behind it.
    fs::create_symlink(file, link);
    // This path is not created, so it serves for both a missing file and a missing folder.
    const std::string missing = (dir_ / "missing").string();

    using Call = std::function<bool(std::string*)>;
    ModPackageManager& s = store_;
    // Builds a step that sets a resource path of deluxe. The path is captured by value because
    // callers pass temporaries such as file.string(), which are gone before the step runs; feature
    // and resource may stay pointers because the table passes string literals.
    const auto choose = [&s](const char* feature, const char* resource, const std::string& path) -> Call {
        return [&s, feature, resource, path](std::string* e) {
            return s.set_feature_resource_path("deluxe", feature, resource, path, e);
        };
    };
    // The expected error also decides the expected return value: empty means true, anything else
    // false. A step that succeeds but writes a message cannot be expressed.
    struct Step {
        const char* name;
        Call call;
        std::string error; // empty: accepted
        std::string state; // after the step; empty: as before it
    };
    // These are the declared starting values: the last argument of integer_option gives scale 1,
    // detail 1, near 1 and far 5, and shadow, declared without one, reads false.
    const std::string start =
        "classic 2.0.0 off shadow=false scale=1 | deluxe detail=1 near=1 far=5 art= pack=";
    // Turning something on pulls in what it requires: hud brings base, and sharp brings base and
    // moves detail from 1 to 2. Turning something back drops what depended on it: base off takes
    // hud along, and detail back at 1 drops sharp but leaves base on. For the order, near 8
    // against far 5 is accepted while camera is off and refused when camera is switched on. Later,
    // with near 2 and far 5, zoom would set near to 9, so the message names camera and nothing
    // changes.
    const Step steps[] = {
        // Legacy packages
        {"a package that is not installed", [&](std::string* e) { return s.set_enabled("absent", true, e); },
         "package is not installed", ""},
        {"a feature-style package as a whole", [&](std::string* e) { return s.set_enabled("deluxe", true, e); },
         "feature-style packages must be enabled per feature", ""},
        {"the legacy package on", [&](std::string* e) { return s.set_enabled("classic", true, e); }, "",
         "classic 2.0.0 on shadow=false scale=1 | deluxe detail=1 near=1 far=5 art= pack="},
        {"yes for a boolean", [&](std::string* e) { return s.set_option("classic", "shadow", "yes", e); },
         "invalid option value", ""},
        {"true for a boolean", [&](std::string* e) { return s.set_option("classic", "shadow", "true", e); }, "",
         "classic 2.0.0 on shadow=true scale=1 | deluxe detail=1 near=1 far=5 art= pack="},
        {"an option the package lacks", [&](std::string* e) { return s.set_option("classic", "size", "1", e); },
         "unknown package option", ""},
        {"a package option of a feature-style package",
         [&](std::string* e) { return s.set_option("deluxe", "detail", "1", e); },
         "feature-style package options must name a feature", ""},
        {"the implicit feature through the feature setter",
         [&](std::string* e) { return s.set_feature_enabled("classic", "legacy", false, e); },
         "unknown package feature", ""},
        {"an empty version", [&](std::string* e) { return s.select_version("classic", "", e); },
         "package version is not installed", ""},
        {"a version that is not installed", [&](std::string* e) { return s.select_version("classic", "3.0.0", e); },
         "package version is not installed", ""},
        {"the older version, choices kept", [&](std::string* e) { return s.select_version("classic", "1.0.0", e); },
         "", "classic 1.0.0 on shadow=true scale=1 | deluxe detail=1 near=1 far=5 art= pack="},
        {"the legacy package off", [&](std::string* e) { return s.set_enabled("classic", false, e); }, "",
         "classic 1.0.0 off shadow=true scale=1 | deluxe detail=1 near=1 far=5 art= pack="},
        {"the selected version removed, the newest left in its place",
         [&](std::string* e) { return s.remove_version("classic", "1.0.0", e); }, "",
         "classic 2.0.0 off shadow=true scale=1 | deluxe detail=1 near=1 far=5 art= pack="},
        {"a version that is gone, as a saved state may name",
         [&](std::string*) {
             // The map is written directly because select_version refuses a version that is not
             // installed. The recorded choices stay in the entry: once 2.0.0 is selected again,
             // shadow is true as before.
             s.selections["classic"].version = "1.0.0";
             // True with the error left alone makes this count as an accepted step.
             return true;
         }, "",
         "classic none off shadow= scale= | deluxe detail=1 near=1 far=5 art= pack="},
        {"switching a version that is gone", [&](std::string* e) { return s.set_enabled("classic", true, e); },
         "package/version is not installed", ""},
        {"an option of a version that is gone",
         [&](std::string* e) { return s.set_option("classic", "scale", "2", e); },
         "package/version is not installed", ""},
        {"the remaining version", [&](std::string* e) { return s.select_version("classic", "2.0.0", e); }, "",
         "classic 2.0.0 off shadow=true scale=1 | deluxe detail=1 near=1 far=5 art= pack="},

        // Features and what they require
        {"the implicit feature of a feature-style package",
         [&](std::string* e) { return s.set_feature_enabled("deluxe", "legacy", true, e); }, "unknown package feature",
         ""},
        {"a feature the package lacks",
         [&](std::string* e) { return s.set_feature_enabled("deluxe", "tilt", true, e); },
         "unknown package feature", ""},
        {"a feature with what it requires",
         [&](std::string* e) { return s.set_feature_enabled("deluxe", "hud", true, e); },
         "", "classic 2.0.0 off shadow=true scale=1 | deluxe base hud detail=1 near=1 far=5 art= pack="},
        {"the required feature off, and the one requiring it",
         [&](std::string* e) { return s.set_feature_enabled("deluxe", "base", false, e); }, "",
         "classic 2.0.0 off shadow=true scale=1 | deluxe detail=1 near=1 far=5 art= pack="},
        {"a feature requiring an option value",
         [&](std::string* e) { return s.set_feature_enabled("deluxe", "sharp", true, e); }, "",
         "classic 2.0.0 off shadow=true scale=1 | deluxe base sharp detail=2 near=1 far=5 art= pack="},
        {"that value changed",
         [&](std::string* e) { return s.set_feature_option("deluxe", "base", "detail", "1", e); }, "",
         "classic 2.0.0 off shadow=true scale=1 | deluxe base detail=1 near=1 far=5 art= pack="},
        {"a value that is no integer",
         [&](std::string* e) { return s.set_feature_option("deluxe", "base", "detail", "x", e); },
         "invalid feature option value", ""},
        {"an option of another feature",
         [&](std::string* e) { return s.set_feature_option("deluxe", "base", "near", "1", e); },
         "unknown feature option", ""},
        {"an option of the implicit feature",
         [&](std::string* e) { return s.set_feature_option("classic", "legacy", "scale", "2", e); },
         "unknown feature option", ""},
        // A feature that is off binds nothing; switched on, it must hold.
        {"an order broken while the feature is off",
         [&](std::string* e) { return s.set_feature_option("deluxe", "camera", "near", "8", e); }, "",
         "classic 2.0.0 off shadow=true scale=1 | deluxe base detail=1 near=8 far=5 art= pack="},
        {"the feature on with its order broken",
         [&](std::string* e) { return s.set_feature_enabled("deluxe", "camera", true, e); },
         "deluxe/camera: Near must be less than or equal to Far", ""},
        {"the order mended", [&](std::string* e) { return s.set_feature_option("deluxe", "camera", "near", "2", e); },
         "", "classic 2.0.0 off shadow=true scale=1 | deluxe base detail=1 near=2 far=5 art= pack="},
        {"the feature on", [&](std::string* e) { return s.set_feature_enabled("deluxe", "camera", true, e); }, "",
         "classic 2.0.0 off shadow=true scale=1 | deluxe base camera detail=1 near=2 far=5 art= pack="},
        {"a value that breaks the order",
         [&](std::string* e) { return s.set_feature_option("deluxe", "camera", "far", "0", e); },
         "deluxe/camera: Near must be less than or equal to Far", ""},
        // The failing constraint is named by its own feature.
        {"a feature whose requirement breaks another feature's order",
         [&](std::string* e) { return s.set_feature_enabled("deluxe", "zoom", true, e); },
         "deluxe/camera: Near must be less than or equal to Far", ""},

        // Resources
        {"an empty path", choose("base", "art", ""), "resource path is empty", ""},
        {"a resource the feature lacks", choose("camera", "art", file.string()), "unknown feature resource", ""},
        {"a resource of the implicit feature",
         [&](std::string* e) { return s.set_feature_resource_path("classic", "legacy", "art", file.string(), e); },
         "unknown feature resource", ""},
        {"a folder for a file", choose("base", "art", folder.string()), "selected resource path is not a file", ""},
        {"a missing file", choose("base", "art", missing), "selected resource path is not a file", ""},
        {"a file for a folder", choose("base", "pack", file.string()), "selected resource path is not a directory",
         ""},
        {"a missing folder", choose("base", "pack", missing), "selected resource path is not a directory", ""},
        {"a link to a file", choose("base", "art", link.string()),
         "", "classic 2.0.0 off shadow=true scale=1 | deluxe base camera detail=1 near=2 far=5 art=" + link.string() +
                 " pack="},
        {"a folder", choose("base", "pack", folder.string()),
         "", "classic 2.0.0 off shadow=true scale=1 | deluxe base camera detail=1 near=2 far=5 art=" + link.string() +
                 " pack=" + folder.string()},
    };
    std::string expected = start;
    // Checked before the loop so that a wrong setup is not blamed on the first step.
    EXPECT_EQ(state(), expected);
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        // The marker tells an editor that leaves the string alone on success from one that clears
        // it.
        std::string error = "untouched";
        EXPECT_EQ(step.call(&error), step.error.empty());
        EXPECT_EQ(error, step.error.empty() ? "untouched" : step.error);
        if (!step.state.empty()) expected = step.state;
        // Comparing after a refusal too catches a half-made change, such as near left at 9 by the
        // refused zoom step.
        EXPECT_EQ(state(), expected);
    }
    // Nothing reaches the disk before a commit.
    EXPECT_FALSE(fs::exists(mods() / "state.toml"));
}

} // namespace
