// The mod area's own failure texts in one place: the manifest reader's, in the
// order in which its checks meet them (read_manifest reports one after the
// manifest path), then those of the constraint rules, the package store, the
// archive installer, the selection editors, the resolver and the state file.
// Texts ending in a blank are followed by a name or the system's reason.
#pragma once

namespace CorvalithV4 {

// Package header
inline constexpr const char kMsgAuthorLinkName[] = "empty or duplicate author link name";
inline constexpr const char kMsgAuthorLinkUrl[] = "author link URL must use http or https";
inline constexpr const char kMsgSourceUrl[] = "source URL must use http or https";
// ManifestReading keeps format_version as a 64-bit number until it is narrowed into the record.
// Judged after narrowing, a huge number could pass for a small one: 4294967301 is 2^32 + 5, so its
// low 32 bits read as 5.
inline constexpr const char kMsgFormatVersion[] = "unsupported format_version";
inline constexpr const char kMsgPackageId[] = "invalid package id";
inline constexpr const char kMsgSemver[] = "invalid semantic version";
// The version names the package's folder, so it may not leave or split it.
inline constexpr const char kMsgVersionFolder[] = "package version is not a safe folder name";
inline constexpr const char kMsgNameEmpty[] = "package name is empty";
// The "<id>" here is part of the fixed text and shows the author the form to write; nothing is
// filled in at run time.
inline constexpr const char kMsgResolver[] = "resolver must be declarative or builtin:<id>";
inline constexpr const char kMsgSaveCompatibility[] = "save_compatibility must be shared or isolated";
inline constexpr const char kMsgTargetGameId[] = "target game_id is empty";
inline constexpr const char kMsgNoTargets[] = "package has no [[target]] entries";
// read_dependencies runs after read_header and read_targets, so a manifest that also has a bad
// header or target gets the message for that fault instead.
inline constexpr const char kMsgDependencyId[] = "invalid dependency id";
inline constexpr const char kMsgConflictId[] = "invalid conflict id";

// Features
inline constexpr const char kMsgFeatureId[] = "invalid or duplicate feature id";
// The constraint messages fall back to the feature's id when its name is empty, so they stay
// readable even for a record without a name.
inline constexpr const char kMsgFeatureName[] = "feature name is empty";
inline constexpr const char kMsgNoFeatures[] = "package has no [[feature]] entries";

// Options
inline constexpr const char kMsgOptionFeature[] = "option references unknown feature";
// Options are looked up by feature id and option id together. Two options that share both could
// not be told apart by find_option, and conditions and constraints that name the id would be
// ambiguous.
inline constexpr const char kMsgOptionId[] = "invalid or duplicate option id";
inline constexpr const char kMsgOptionType[] = "unknown option type";
inline constexpr const char kMsgIntegerBounds[] = "invalid integer bounds/default";
inline constexpr const char kMsgBooleanDefault[] = "boolean default must be true or false";
inline constexpr const char kMsgChoiceDefault[] = "choice default is not declared";
// A boolean option that names itself is a boolean option in the same feature, so the rule of the
// next text would let it pass. That is why self-reference has a text of its own.
inline constexpr const char kMsgDisabledBySelf[] = "option disabled_by references itself";
inline constexpr const char kMsgDisabledByTarget[] = "option disabled_by must name a boolean option in the same feature";

// Resources
inline constexpr const char kMsgResourceVersion[] = "resources require format_version 5";
// read_resources runs after read_features, so the declared features are already in the record when
// a resource names its owner.
inline constexpr const char kMsgResourceFeature[] = "resource references unknown feature";
inline constexpr const char kMsgResourceId[] = "invalid or duplicate resource id";
inline constexpr const char kMsgResourceLabel[] = "resource label is empty";
inline constexpr const char kMsgResourceFormat[] = "resource format must be file or directory";

// Constraints
inline constexpr const char kMsgConstraintVersion[] = "constraints require format_version 3";
// runtime_constraint_satisfied treats a constraint as met while its own feature is undeclared or
// off. A mistyped feature id would therefore turn the rule off without a word if it got past the
// manifest reader.
inline constexpr const char kMsgConstraintFeature[] = "constraint references unknown feature";
inline constexpr const char kMsgConstraintKind[] = "unknown constraint kind";
// Constraints as such need format_version 3, this kind needs 4. A version 3 manifest can thus use
// ordered_integer but not requires_feature. The number is written into the text, so a changed
// limit must be changed here too.
inline constexpr const char kMsgRequiresFeatureVersion[] = "requires_feature constraints require format_version 4";
// With an undeclared required feature the constraint could not be met by any selection, and
// apply_feature_requirements would stop with its "invalid feature requirement" error.
inline constexpr const char kMsgRequiresFeatureUnknown[] = "requires_feature references unknown feature";
// The evaluator takes an empty requires_option to mean that the feature merely has to be on. A
// lone requires_value would then be ignored, and a lone requires_option would be compared with an
// empty text.
inline constexpr const char kMsgRequiresFeaturePair[] =
    "requires_feature option constraint requires both requires_option and requires_value";
inline constexpr const char kMsgRequiresFeatureOption[] = "requires_feature references unknown option";
// apply_feature_requirements copies requires_value into the selection without validating it, so a
// value the option does not accept would end up stored there as the user's choice.
inline constexpr const char kMsgRequiresFeatureValue[] = "requires_feature references invalid option value";
// constraint_satisfied compares with <= for nondecreasing and with >= for whatever else the
// direction holds. A misspelt word that got through would be judged as nonincreasing.
inline constexpr const char kMsgOrderedDirection[] = "ordered_integer direction must be nondecreasing or nonincreasing";
// The evaluator compares neighbours, starting at the second option. With no option or just one the
// loop body does not run and the constraint holds whatever the values are.
inline constexpr const char kMsgOrderedTooFew[] = "ordered_integer requires at least two options";
// The evaluator looks options up under the constraint's own feature and parses their values as
// canonical integers. An option of another feature would not be found there, and a non-integer
// value would fail at evaluation.
inline constexpr const char kMsgOrderedOptions[] = "ordered_integer must reference same-feature integer options";
// Repeating an option ties values together: the list a, b, a with nondecreasing demands a <= b and
// b <= a, which leaves a == b as the one way to meet it.
inline constexpr const char kMsgOrderedDuplicate[] = "ordered_integer contains a duplicate option";
// Left open at the end for a reason. constraint_satisfied takes a lookup function rather than a
// selection, so it can judge values that no selection holds yet.
inline constexpr const char kMsgConstraintDefaults[] = "constraint defaults are invalid: ";

// Patches
inline constexpr const char kMsgPatchFeature[] = "patch references unknown feature";
inline constexpr const char kMsgPatchTarget[] = "patch target must be main_exe, disc_raw, or disc_user";
inline constexpr const char kMsgPatchAddress[] = "patch address is negative";
inline constexpr const char kMsgPatchOffset[] = "patch offset is negative";
inline constexpr const char kMsgPatchExpected[] = "patch expected must be non-empty hex";
// Both ends count: an entry with none of the three forms breaks the rule just as one with two of
// them does.
inline constexpr const char kMsgPatchForm[] = "patch requires exactly one of replace, replace_from, or fields";
// Equal lengths make the write cover exactly the bytes that expected describes. Two hex digits
// stand for one byte, so "DEADBEEF" is four bytes.
inline constexpr const char kMsgPatchReplace[] = "patch expected/replace must be equal-length non-empty hex";
inline constexpr const char kMsgDiscSector[] = "disc patch may not cross a sector boundary";
// The length matters as well as the address. The last 32-bit address is 0xFFFFFFFF, so four bytes
// starting at 0xFFFFFFFD would run past it although the start itself fits.
inline constexpr const char kMsgMainExeRange[] = "main_exe patch exceeds 32-bit guest address space";
inline constexpr const char kMsgDiscLba[] = "disc patch LBA exceeds runtime index range";

// Value encodings, sparse fields and integer predicates of patches
inline constexpr const char kMsgReplaceFromVersion[] = "replace_from requires format_version 2";
inline constexpr const char kMsgReplaceFromKey[] = "replace_from has unknown field: ";
// Worded for check_known_keys, which appends the unknown key that comes first in byte order. With
// the stray keys "zeta" and "beta" the message ends in "beta" on every run, although the TOML
// library keeps keys unordered.
inline constexpr const char kMsgReplaceFromOffset[] = "replace_from offset must not be negative";
inline constexpr const char kMsgReplaceFromEncoding[] = "replace_from encoding is unsupported";
inline constexpr const char kMsgTypedVersion[] = "typed MIPS encodings and omit_when_default require format_version 3";
inline constexpr const char kMsgReplaceFromOption[] = "replace_from must reference a same-feature integer option";
// Offset and width count together: in eight expected bytes, a four-byte value can start at offset
// 4 at the latest.
inline constexpr const char kMsgReplaceFromRange[] = "replace_from value exceeds expected byte range";
// The whole option range has to fit, not just the default. An option from 0 to 250 with an addend
// of 10 reaches 260, more than the 255 an unsigned byte can hold.
inline constexpr const char kMsgReplaceFromFit[] = "replace_from option range/addend does not fit encoding";
// LUI sets the upper 16 bits of a register and ORI fills in the lower 16 without sign extension,
// so the pair splits a constant plainly: 0x80123456 becomes 0x8012 and 0x3456. MIPS instructions
// are four bytes long and aligned to four, which makes the pair eight bytes.
inline constexpr const char kMsgMipsPlacement[] =
    "typed MIPS LUI/ORI encoding requires one aligned complete main_exe instruction pair at offset zero without an "
    "addend";
// Linked means that the ORI works on the register the LUI loaded. Two unrelated instructions would
// not build one 32-bit constant, and changing their immediates would alter two separate values.
inline constexpr const char kMsgMipsGuard[] = "typed MIPS encoding guard is not a linked LUI/ORI register pair";
inline constexpr const char kMsgFieldsVersion[] = "sparse patch fields require format_version 4";
inline constexpr const char kMsgFieldsEmpty[] = "sparse patch fields must not be empty";
inline constexpr const char kMsgFieldKey[] = "sparse patch field has unknown field: ";
inline constexpr const char kMsgFieldOffset[] = "sparse patch field offset must not be negative";
inline constexpr const char kMsgFieldKind[] = "sparse patch field requires exactly one of literal replace or option encoding";
inline constexpr const char kMsgFieldLiteral[] = "sparse patch literal field must be non-empty hex";
inline constexpr const char kMsgFieldDynamic[] = "sparse dynamic field requires option and encoding";
inline constexpr const char kMsgFieldEncoding[] = "sparse dynamic field encoding is unsupported";
inline constexpr const char kMsgFieldOption[] = "sparse dynamic field must reference a same-feature integer option";
inline constexpr const char kMsgFieldFit[] = "sparse dynamic field option range/addend does not fit encoding";
inline constexpr const char kMsgFieldMips[] =
    "sparse typed MIPS field requires an aligned linked main_exe LUI/ORI guard without an addend";
inline constexpr const char kMsgFieldRange[] = "sparse patch field exceeds expected guard";
// A field takes up its offset and the bytes after it: four bytes at offset 2 cover 2 to 5, so the
// next field can begin at 6. Where two fields shared a byte, the result would depend on which was
// written last.
inline constexpr const char kMsgFieldOverlap[] = "sparse patch fields overlap";
inline constexpr const char kMsgWhenIntegerVersion[] = "when_integer requires format_version 4";
inline constexpr const char kMsgWhenIntegerKey[] = "when_integer has unknown field: ";
inline constexpr const char kMsgWhenIntegerOp[] = "when_integer op must be eq, ne, lt, le, gt, or ge";
inline constexpr const char kMsgWhenIntegerOption[] = "when_integer must reference a same-feature integer option";
inline constexpr const char kMsgWhenIntegerBounds[] = "when_integer value is outside option bounds";
// Stricter than the bounds rule before it: a value may lie between the bounds and still be one the
// option cannot take. A test for equality with it would have the same outcome for every choice the
// user can make.
inline constexpr const char kMsgWhenIntegerGrid[] = "when_integer equality value is not selectable";

// Overlays
inline constexpr const char kMsgOverlayOwnership[] = "disc overlays require explicit [[feature]] ownership";
inline constexpr const char kMsgOverlayFeature[] = "overlay references unknown feature";
inline constexpr const char kMsgOverlayTarget[] = "overlay target must be disc_raw or disc_user";
inline constexpr const char kMsgOverlayOffset[] = "overlay offset is negative";
inline constexpr const char kMsgOverlayPath[] = "overlay file path is unsafe";
// A symbolic link inside the package may not lead the reader to files elsewhere.
inline constexpr const char kMsgOverlayOutside[] = "overlay file leaves the package folder: ";
// A SHA-256 digest is 64 hex digits. Insisting on one letter case lets equal digests be compared
// as plain text.
inline constexpr const char kMsgOverlayHash[] = "overlay hashes must be lowercase SHA-256";
inline constexpr const char kMsgOverlayEmpty[] = "overlay payload is empty";
inline constexpr const char kMsgOverlayChecksum[] = "overlay payload checksum failed";
inline constexpr const char kMsgOverlayRange[] = "overlay range overflows";
inline constexpr const char kMsgWhenFeatureVersion[] = "overlay when_feature requires format_version 4";
inline constexpr const char kMsgWhenFeatureKey[] = "overlay when_feature has unknown field: ";
inline constexpr const char kMsgWhenFeatureId[] = "overlay when_feature references an invalid id";
inline constexpr const char kMsgOverlayDiscHash[] =
    "feature disc overlays require an exact disc_sha256 on every [[target]]";

// Plugins and derived discs
inline constexpr const char kMsgPluginOwnership[] = "plugins require explicit [[feature]] ownership";
inline constexpr const char kMsgPluginVersion[] = "plugins require format_version 5";
inline constexpr const char kMsgPluginFeature[] = "plugin references unknown feature";
inline constexpr const char kMsgPluginId[] = "invalid plugin id";
// Whether a package is feature-style depends on the mere presence of the top-level key "feature",
// which ManifestReading records as feature_style.
inline constexpr const char kMsgDerivedOwnership[] =
    "derived_disc is a legacy conversion artifact and may not be used by feature-style packages";
inline constexpr const char kMsgDerivedKind[] = "derived_disc kind must be vcdiff";
inline constexpr const char kMsgDerivedPath[] = "derived_disc patch path is unsafe";
inline constexpr const char kMsgDerivedOutside[] = "derived_disc patch leaves the package folder: ";
inline constexpr const char kMsgDerivedHash[] = "derived_disc hashes must be lowercase SHA-256";
inline constexpr const char kMsgDerivedSize[] = "derived_disc output_size must be positive";
inline constexpr const char kMsgDerivedMissing[] = "derived_disc patch asset is missing: ";

// Conditions (after the context word of the entry)
inline constexpr const char kMsgConditionPair[] = " condition requires both when_option and when_value";
// Raised when an option is given one value by when_option or an earlier condition and a different
// one by the when table. The same value given twice is accepted. For the context "patch" and the
// option "mode" the message is "patch has conflicting conditions for mode".
inline constexpr const char kMsgConditionConflict[] = " has conflicting conditions for ";
// The option is sought in the owning feature alone, so an id that exists just in another feature
// is unknown here. This check follows the merging of both notations, so a conflict between them is
// reported first.
inline constexpr const char kMsgConditionOption[] = " references unknown option";
// Judged after the option was found, because valid_option_value needs the option's declaration.
inline constexpr const char kMsgConditionValue[] = " condition has invalid option value";

// Constraint evaluation
inline constexpr const char kMsgNonIntegerValue[] = "constraint references a non-integer value";
// Stands between two option names, hence a blank at both ends. In a nondecreasing list with Low =
// 5 and High = 3 the message is "Low must be less than or equal to High"; equal values pass.
inline constexpr const char kMsgOrderLessEqual[] = " must be less than or equal to ";
inline constexpr const char kMsgOrderGreaterEqual[] = " must be greater than or equal to ";
// Reached when an enabled feature has a constraint whose kind has no case in
// runtime_constraint_satisfied. A new kind needs a case there, or it fails with this text.
inline constexpr const char kMsgUnsupportedConstraint[] = "unsupported constraint kind";
// Begins both requires_feature messages. These texts are char arrays, so one side of each + has to
// be a std::string; here the feature's name is.
inline constexpr const char kMsgRequiresPrefix[] = "requires ";
// Used when the required feature is undeclared or switched off. This is tested before the option
// value, so a disabled feature with a wrong value reports this text.
inline constexpr const char kMsgToBeEnabled[] = " to be enabled";
// Joins option label and wanted value, as in "requires Camera Mode = wide". The effective value
// must match as text, so "1" and "01" differ.
inline constexpr const char kMsgRequiresValue[] = " = ";
// Follows the id of the feature whose requirement is broken, which may lie further along the chain
// than the one switched on. If A requires B and B requires an undeclared C, the message names B.
inline constexpr const char kMsgInvalidFeatureRequirement[] = ": has an invalid feature requirement";

// The TOML files (after the file's path)
inline constexpr const char kMsgCrowdedLine[] = "more than {} array and inline table elements on one line, at {}";

// Package files and the store
inline constexpr const char kMsgCannotOpen[] = "cannot open ";
inline constexpr const char kMsgCannotRead[] = "cannot read ";
inline constexpr const char kMsgFileTooLarge[] = "archive is too large";
inline constexpr const char kMsgCannotScan[] = "cannot scan packages: ";
inline constexpr const char kMsgPathMismatch[] = "package path does not match manifest id/version: ";
// Begins the note of a version folder the scan leaves out, then why.
inline constexpr const char kMsgFolderSkipped[] = "package folder skipped: ";
inline constexpr const char kMsgPackageOutside[] = "package folder leaves the packages folder: ";
inline constexpr const char kMsgManifestOutside[] = "manifest leaves the package folder: ";

// Archives: reading
inline constexpr const char kMsgNotZip[] = "not a ZIP archive";
// A ZIP archive is read from its end: the end record gives the position of the central directory,
// which lists the entries. Without it there is nothing to start from.
inline constexpr const char kMsgZipEndMissing[] = "ZIP end record is missing";
inline constexpr const char kMsgZipDirectory[] = "ZIP central directory is invalid";
inline constexpr const char kMsgZipRecord[] = "ZIP entry record is invalid";
inline constexpr const char kMsgZipEncrypted[] = "encrypted ZIP entries are not supported";
inline constexpr const char kMsgZipMethod[] = "ZIP compression method is not supported";
inline constexpr const char kMsgZipNameTruncated[] = "ZIP entry name is truncated";
inline constexpr const char kMsgZipUnsafePath[] = "unsafe ZIP path: ";
// Concerns the size after unpacking, which the archive's own size does not bound: Deflate can
// shrink repetitive data about a thousandfold.
inline constexpr const char kMsgZipTooLarge[] = "expanded archive exceeds the size limit";
inline constexpr const char kMsgZipLocal[] = "ZIP local entry is invalid";
inline constexpr const char kMsgZipPayload[] = "ZIP entry payload is invalid";
inline constexpr const char kMsgZipInflate[] = "cannot inflate ZIP entry: ";
// A stored entry is not compressed, so its compressed and uncompressed sizes must be the same
// number.
inline constexpr const char kMsgZipStoredSize[] = "stored ZIP entry has inconsistent size";
// ZIP records a CRC-32 of the uncompressed data, so the sum can be compared only after the entry
// is unpacked.
inline constexpr const char kMsgZipChecksum[] = "ZIP entry checksum failed: ";

// Archives: installing and removing versions
inline constexpr const char kMsgNoRootManifest[] = "archive root does not contain manifest.toml";
inline constexpr const char kMsgStagingRoot[] = "cannot create install staging root: ";
inline constexpr const char kMsgStagingExists[] = "install staging path already exists; remove ";
inline constexpr const char kMsgStagingCreate[] = "cannot create staging directory: ";
inline constexpr const char kMsgArchiveDirectory[] = "cannot create archive directory: ";
inline constexpr const char kMsgArchiveParent[] = "cannot create archive parent directory: ";
// Followed by the entry name, ": " and the system's reason.
inline constexpr const char kMsgArchiveExtract[] = "cannot extract archive entry: ";
inline constexpr const char kMsgAlreadyInstalled[] = "package version is already installed";
inline constexpr const char kMsgPackageDirectory[] = "cannot create package directory: ";
inline constexpr const char kMsgPublish[] = "cannot publish installed package: ";
inline constexpr const char kMsgRemoveActive[] = "cannot remove an active package version";
inline constexpr const char kMsgRemoveRequired[] = "cannot remove a version required by ";
inline constexpr const char kMsgVersionNotInstalled[] = "package version is not installed";
inline constexpr const char kMsgCannotRemove[] = "cannot remove package version: ";

// Selection editing
inline constexpr const char kMsgPackageNotInstalled[] = "package is not installed";
inline constexpr const char kMsgSelectedNotInstalled[] = "package/version is not installed";
inline constexpr const char kMsgEnablePerFeature[] = "feature-style packages must be enabled per feature";
inline constexpr const char kMsgOptionNeedsFeature[] = "feature-style package options must name a feature";
inline constexpr const char kMsgUnknownPackageOption[] = "unknown package option";
inline constexpr const char kMsgInvalidOptionValue[] = "invalid option value";
inline constexpr const char kMsgUnknownPackageFeature[] = "unknown package feature";
inline constexpr const char kMsgUnknownFeatureOption[] = "unknown feature option";
inline constexpr const char kMsgInvalidFeatureOptionValue[] = "invalid feature option value";
inline constexpr const char kMsgUnknownFeatureResource[] = "unknown feature resource";
inline constexpr const char kMsgResourcePathEmpty[] = "resource path is empty";
inline constexpr const char kMsgResourceNotDirectory[] = "selected resource path is not a directory";
inline constexpr const char kMsgResourceNotFile[] = "selected resource path is not a file";

// The resolver: activation, package checks and plan order
inline constexpr const char kMsgNotInstalled[] = "selected package/version is not installed: ";
inline constexpr const char kMsgNotTargeted[] = "package does not target this game/image: ";
// Has a leading blank because it stands between two names, unlike kMsgRequiresPrefix, which begins
// a message.
inline constexpr const char kMsgRequiresVersion[] = " requires ";
inline constexpr const char kMsgRequiresEnabled[] = " requires enabled package ";
inline constexpr const char kMsgConflictsWith[] = " conflicts with ";
inline constexpr const char kMsgInvalidValueFor[] = ": invalid value for ";
inline constexpr const char kMsgResolverUnavailable[] = ": built-in resolver is unavailable: ";
// Concerns packages that depend on each other. A cycle of features that require each other is no
// error: apply_feature_requirements ends it through its visited set.
inline constexpr const char kMsgDependencyCycle[] = "dependency cycle includes ";
inline constexpr const char kMsgResolverFailed[] = ": built-in resolver failed";

// The resolver: plan entries (after "<package>/<feature>")
inline constexpr const char kMsgEncodeReplaceFrom[] = ": could not encode replace_from option ";
inline constexpr const char kMsgEncodeSparseField[] = ": could not encode sparse field option ";
inline constexpr const char kMsgOverlayChanged[] = ": overlay payload changed after installation";
inline constexpr const char kMsgPluginUnavailable[] = ": trusted plugin is unavailable: ";
inline constexpr const char kMsgResourceNotSelected[] = ": required resource not selected: ";

// The resolver: plan-wide checks
inline constexpr const char kMsgManyDerivedDiscs[] = "more than one derived-disc provider is active: ";
inline constexpr const char kMsgInvalidWrite[] = ": resolver emitted invalid write";
inline constexpr const char kMsgIncompatibleGuard[] = " has an incompatible guard at ";
inline constexpr const char kMsgCollidesAt[] = " collides at ";
inline constexpr const char kMsgWith[] = " with ";

// State file
inline constexpr const char kMsgStateFormat[] = "unsupported state format_version";
inline constexpr const char kMsgStatePackageId[] = "invalid state package id";
// A selection keeps option values as text. A single number, boolean or string can be written as
// one text, an array or a table has no such plain form.
inline constexpr const char kMsgStateValues[] = "state option values must be scalar";
inline constexpr const char kMsgStateFeatureIdentity[] = "invalid state feature identity";
inline constexpr const char kMsgStateFeatureValues[] = "state feature option values must be scalar";
inline constexpr const char kMsgStateResourceId[] = "invalid state feature resource id";
inline constexpr const char kMsgStateResourcePath[] = "state feature resource paths must be strings";
inline constexpr const char kMsgCannotCreateMods[] = "cannot create mods directory: ";

} // namespace CorvalithV4
