// The mod area's own failure texts in one place: the manifest reader's, in the
// order in which its checks meet them (read_manifest reports one after the
// manifest path), then those of the package store and the state file. Texts
// ending in a blank are followed by a name or the system's reason.
#pragma once

namespace CorvalithV4 {

// Package header
inline constexpr const char kMsgAuthorLinkName[] = "empty or duplicate author link name";
inline constexpr const char kMsgAuthorLinkUrl[] = "author link URL must use http or https";
inline constexpr const char kMsgSourceUrl[] = "source URL must use http or https";
inline constexpr const char kMsgFormatVersion[] = "unsupported format_version";
inline constexpr const char kMsgPackageId[] = "invalid package id";
inline constexpr const char kMsgSemver[] = "invalid semantic version";
// The version names the package's folder, so it may not leave or split it.
inline constexpr const char kMsgVersionFolder[] = "package version is not a safe folder name";
inline constexpr const char kMsgNameEmpty[] = "package name is empty";
inline constexpr const char kMsgResolver[] = "resolver must be declarative or builtin:<id>";
inline constexpr const char kMsgSaveCompatibility[] = "save_compatibility must be shared or isolated";
inline constexpr const char kMsgTargetGameId[] = "target game_id is empty";
inline constexpr const char kMsgNoTargets[] = "package has no [[target]] entries";
inline constexpr const char kMsgDependencyId[] = "invalid dependency id";
inline constexpr const char kMsgConflictId[] = "invalid conflict id";

// Features
inline constexpr const char kMsgFeatureId[] = "invalid or duplicate feature id";
inline constexpr const char kMsgFeatureName[] = "feature name is empty";
inline constexpr const char kMsgNoFeatures[] = "package has no [[feature]] entries";

// Options
inline constexpr const char kMsgOptionFeature[] = "option references unknown feature";
inline constexpr const char kMsgOptionId[] = "invalid or duplicate option id";
inline constexpr const char kMsgOptionType[] = "unknown option type";
inline constexpr const char kMsgIntegerBounds[] = "invalid integer bounds/default";
inline constexpr const char kMsgBooleanDefault[] = "boolean default must be true or false";
inline constexpr const char kMsgChoiceDefault[] = "choice default is not declared";
inline constexpr const char kMsgDisabledBySelf[] = "option disabled_by references itself";
inline constexpr const char kMsgDisabledByTarget[] = "option disabled_by must name a boolean option in the same feature";

// Resources
inline constexpr const char kMsgResourceVersion[] = "resources require format_version 5";
inline constexpr const char kMsgResourceFeature[] = "resource references unknown feature";
inline constexpr const char kMsgResourceId[] = "invalid or duplicate resource id";
inline constexpr const char kMsgResourceLabel[] = "resource label is empty";
inline constexpr const char kMsgResourceFormat[] = "resource format must be file or directory";

// Conditions (after the context word of the entry)
inline constexpr const char kMsgConditionPair[] = " condition requires both when_option and when_value";
inline constexpr const char kMsgConditionConflict[] = " has conflicting conditions for ";
inline constexpr const char kMsgConditionOption[] = " references unknown option";
inline constexpr const char kMsgConditionValue[] = " condition has invalid option value";

// Package files and the store
inline constexpr const char kMsgCannotOpen[] = "cannot open ";
inline constexpr const char kMsgCannotRead[] = "cannot read ";
inline constexpr const char kMsgFileTooLarge[] = "archive is too large";
inline constexpr const char kMsgCannotScan[] = "cannot scan packages: ";
inline constexpr const char kMsgPathMismatch[] = "package path does not match manifest id/version: ";

// State file
inline constexpr const char kMsgStateFormat[] = "unsupported state format_version";
inline constexpr const char kMsgStatePackageId[] = "invalid state package id";
inline constexpr const char kMsgStateValues[] = "state option values must be scalar";
inline constexpr const char kMsgStateFeatureIdentity[] = "invalid state feature identity";
inline constexpr const char kMsgStateFeatureValues[] = "state feature option values must be scalar";
inline constexpr const char kMsgStateResourceId[] = "invalid state feature resource id";
inline constexpr const char kMsgStateResourcePath[] = "state feature resource paths must be strings";
inline constexpr const char kMsgCannotCreateMods[] = "cannot create mods directory: ";

} // namespace CorvalithV4
