// The texts of the setup road as the user sees them: the built-in file
// browser, the first-run setup wizard and its toolchain page, the setup
// progress window, the BIOS switch and FMV windows and the disc verdict
// block. In one place so that the drawing code and the tests name the same
// constants. The wizard's per-console texts live in its kind table.
#pragma once

// ---- built-in file browser ----
inline constexpr char kBrowserSubtitle[] = "Built-in browser (no desktop file-picker service required)";
inline constexpr char kBrowserNoFolderText[] = "That folder does not exist or cannot be opened.";
inline constexpr char kBrowserUnreadableText[] = "Unable to open this folder.";
inline constexpr char kBrowserNeedsBiosText[] = "Select an existing BIOS image (.bin / .rom).";
inline constexpr char kBrowserNeedsZipText[] = "Select an existing toolchain .zip archive.";
inline constexpr char kBrowserNeedsModPackageText[] = "Select an existing mod package file.";
inline constexpr char kBrowserNeedsPatchText[] = "Select an existing ROM patch file (.ips / .ips32 / .bps).";
inline constexpr char kBrowserNeedsSaveText[] = "Select an existing battery save file (.srm / .sav).";
inline constexpr char kBrowserNeedsResourceText[] = "Select an existing file of the kind the mod asks for.";
inline constexpr char kBrowserNeedsDiscToPrepareText[] = "Select an existing disc image or dump to prepare.";
inline constexpr char kBrowserNeedsGameText[] = "Select an existing file matching this game's file types.";
inline constexpr char kBrowserNeedsShaderText[] = "Select an existing GLSL shader (.glsl / .glslp).";
inline constexpr char kBrowserNeedsCartridgeText[] = "Select an existing Game Boy cartridge (.gb / .gbc).";
inline constexpr char kBrowserNeedsTpakSaveText[] = "Select an existing battery save file (.sav).";
inline constexpr char kBrowserUseLabel[] = "Use selected file";
inline constexpr char kBrowserUseFolderLabel[] = "Use this folder";
inline constexpr char kBrowserCancelLabel[] = "Cancel";
inline constexpr char kBrowserRefreshLabel[] = "Refresh";

// ---- first-run setup wizard ----
inline constexpr char kSetupWindowName[] = "First-run setup";
// Page title whenever confirm mode is off. In confirm mode one of the two titles below takes its
// place.
inline constexpr char kSetupRequiredTitle[] = "Setup required";
// Serves twice in confirm mode: as the page title and as the label of the completion button, so a
// longer text must also fit that button's 220 pixels.
inline constexpr char kSetupConfirmBiosTitle[] = "Confirm BIOS and disc";
inline constexpr char kSetupConfirmDiscTitle[] = "Confirm disc";
// Label of the completion button outside confirm mode. A forced setup shows no such button,
// because it finishes by itself.
inline constexpr char kSetupContinueLabel[] = "Continue to launcher";
// A printf format with exactly one %s, filled with the media noun: "ROM" gives "Select a ROM
// first". It wins over the other completion tips, since the missing game is tested first.
inline constexpr char kSetupNeedsGameTip[] = "Select a %s first";
inline constexpr char kSetupWaitTip[] = "Wait for the current job to finish";
inline constexpr char kSetupBiosCheckTip[] = "BIOS check required";
// Given as the reason only for a disc profile with netplay enabled whose disc fails the netplay
// check.
inline constexpr char kSetupTrackLayoutTip[] = "Disc mount / track layout not accepted";
// Tooltip of the disabled step 3 button; the %s is the media noun.
inline constexpr char kSetupNeedsVerifiedGameTip[] = "Select a verified %s first";
// The %s takes the file's extension with its dot and in the case the path has it, so a pick of
// "Game.BIN" reads "(.BIN)".
inline constexpr char kSetupTrackImageWarning[] =
    "You picked a track image (%s). Prefer the matching .cue in the same folder so multitrack discs are handled "
    "correctly.";
// Shown while the BIOS path is empty, which is how the settings express OpenBIOS; the button is
// disabled then. Any other path shows the next tip instead.
inline constexpr char kSetupOpenBiosSelectedTip[] = "OpenBIOS is already selected.";
inline constexpr char kSetupSwitchToOpenBiosTip[] = "Switch to bundled OpenBIOS (no rebuild).";
// Stands in for an empty game path and an empty toolchain zip path. The kind table repeats the
// same words as literals for its empty BIOS row, so a change here has to be made there too.
inline constexpr char kSetupNoGameText[] = "(none selected)";
// Step 3's label when the model has both rebuild_available and rebuild_job set and brings no
// prepare_label of its own.
inline constexpr char kSetupRebuildButton[] = "Generate & rebuild…";
// Takes the place of the kind table's game_prompt, which is null for the PlayStation.
inline constexpr char kSetupPsxDumpNote[] =
    "Games built with this framework need a .cue + .bin dump of the disc, or an official re-release image (.car). "
    "Note the number of tracks required by this project; multitrack discs are often Redump-formatted dumps. You can "
    "make your own dump from the physical disc with the redumper tool. You cannot convert a single-track .bin or "
    ".iso to multitrack.";
inline constexpr char kSetupRedumperLabel[] = "Open redumper";
inline constexpr char kSetupRedumperAddress[] = "https://github.com/superg/redumper";

// ---- toolchain page ----
inline constexpr char kToolchainUpdateTitle[] = "Toolchain update";
inline constexpr char kToolchainBuildToolsTitle[] = "Build tools";
// The first %s is the installed version and the second the latest; a version that is not known is
// passed as kVerdictNoValue. The line is built in a 160-byte buffer, so longer wording shortens
// what is left for the versions.
inline constexpr char kToolchainVersionFormat[] = "Installed: %s   Latest: %s";
// Names the two ways to enable "Next" when no usable toolchain is installed: the ticked download
// box or a picked zip.
inline constexpr char kToolchainNextTip[] = "Enable automatic download or select a toolchain zip";
inline constexpr char kToolchainSkipTip[] = "Keep the installed toolchain for this session.";
inline constexpr char kToolchainZipPickerTitle[] = "Select cmake-clang-v1 toolchain zip";
inline constexpr char kToolchainZipDescription[] = "Toolchain zip archives";
inline constexpr char kToolchainRepoLabel[] = "vantrel/vantrel-toolchains";
inline constexpr char kToolchainRepoAddress[] = "https://github.com/vantrel/vantrel-toolchains";
inline constexpr char kToolchainReleasesLabel[] = "Open vantrel-toolchains releases";
inline constexpr char kToolchainReleasesAddress[] = "https://github.com/vantrel/vantrel-toolchains/releases";

// ---- setup progress ----
inline constexpr char kProgressWindowName[] = "Setup progress";
inline constexpr char kProgressFallbackTitle[] = "Setup";
inline constexpr char kProgressWorkingText[] = "Working…";
inline constexpr char kProgressDismissLabel[] = "OK";
// A format with one %s, so it has to go through a formatting call with one string and not be drawn
// as it stands.
inline constexpr char kProgressPleaseWait[] = "Please wait — %s is working. Do not close this window.";

// ---- BIOS switch ----
inline constexpr char kBiosSwitchWindowName[] = "Switch BIOS?";
inline constexpr char kBiosNotReadyWindowName[] = "BIOS not ready to Play";
inline constexpr char kBiosGenerateUnavailableTip[] =
    "Generate is unavailable (project/SDK not found).\nLaunch from Vantrel, or run the game from its source tree "
    "(src/current).";
inline constexpr char kBiosNeedsDiscTip[] = "Select a disc image first";

// ---- FMV ----
inline constexpr char kFmvOptimizeWindowName[] = "Optimize FMV Playback?";
inline constexpr char kFmvTimingWindowName[] = "Apply FMV Timing Opt?";

// ---- disc verdict ----
inline constexpr char kVerdictNoDisc[] = "No disc selected";
inline constexpr char kVerdictVerified[] = "Disc verified";
inline constexpr char kVerdictWarnings[] = "Disc verified (warnings)";
inline constexpr char kVerdictFailed[] = "Disc verification failed";
inline constexpr char kVerdictUnknown[] = "Disc not recognized";
// Besides the verdict block, the toolchain page uses this for a version that is not known.
inline constexpr char kVerdictNoValue[] = "—";
