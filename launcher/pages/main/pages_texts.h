// The texts of the dashboard, the settings page, their panels and the
// shell's confirmation windows as the user sees them, in one place so the
// drawing code and the tests name the same constants.
#pragma once

// ---- game panel ----
inline constexpr char kGameVerifiedFormat[] = "%s verified";
// The Format strings are printf patterns: this one takes exactly one string, and a changed
// placeholder needs the matching argument changed wherever it is filled in.
inline constexpr char kGameNotRecognizedFormat[] = "%s not recognized";
inline constexpr char kGameNotLoadedFormat[] = "No %s loaded";
inline constexpr char kGameChangeFormat[] = "Change %s";
inline constexpr char kGamePickerTitleFormat[] = "Select %s";
inline constexpr char kMsu1OfferHeading[] = "MSU-1 patch available";
inline constexpr char kMsu1OfferDefaultHelp[] =
    "An MSU-1 patch exists for this game. Patch a copy beside your ROM (the original is never modified)?";
inline constexpr char kMsu1PatchLabel[] = "Patch ROM";
inline constexpr char kMsu1SkipLabel[] = "Skip (Play Unpatched)";
// One text for every way patching can fail, so it lists the causes instead of naming the one that
// occurred.
inline constexpr char kMsu1PatchFailedText[] =
    "Not patched: the ROM or the patch could not be read, the patch does not fit this ROM, or the copy could "
    "not be written beside it.";

// ---- save panel ----
inline constexpr char kCardEnabledLabel[] = "Enabled";
inline constexpr char kCardDefaultNameFormat[] = "Memory Card %d";
// Takes the used-block count as an int. A PS1 card has 16 blocks, the first holding its directory,
// which leaves 15 for saves: three in use read "3 / 15".
inline constexpr char kCardBlocksFormat[] = "%d / 15";
inline constexpr char kCardBrowseLabel[] = "Browse";
inline constexpr char kCardNewLabel[] = "New";
inline constexpr char kCardPickerTitle[] = "Select memory card image";
// The extensions repeat kCardPatterns and appear again in kBrowserNeedsCardText; a format added to
// one belongs in all three.
inline constexpr char kCardPickerDescription[] = "PS1 memory card (.mcd .mcr .mc)";
inline constexpr char kCardCreateTitle[] = "Create new memory card";
// Names .mcd alone, while an existing card may carry any of the three extensions.
inline constexpr char kCardCreateDescription[] = "PS1 memory card (.mcd)";
inline constexpr char kCardCreateFailedText[] = "Could not write the new card.";
inline constexpr char kBrowserNeedsCardText[] = "Select an existing memory card file (.mcd / .mcr / .mc).";
inline constexpr char kCardNoDialogText[] = "No file dialog could be opened (is zenity installed?).";
// Glob patterns for existing cards, one per element, so the array's length is the filter count.
inline constexpr const char* kCardPatterns[] = {"*.mcd", "*.mcr", "*.mc"};
inline constexpr char kSavesHeading[] = "SAVES";
inline constexpr char kPasswordDefaultLabel[] = "Password";
inline constexpr char kPasswordNotSetText[] = "(Not set)";
// Covers both a badly formed password and a file that cannot be written; kPasswordNotWrittenText
// names the write alone.
inline constexpr char kPasswordRefusedText[] =
    "Not saved: a password is twelve digits from 1 to 8, and its save file must be writable.";
inline constexpr char kPasswordNotWrittenText[] = "Not saved: the password file could not be written.";
inline constexpr char kSaveFileLabel[] = "Save";
inline constexpr char kNoSaveYetText[] = "no save yet";
inline constexpr char kSramImportTitle[] = "Import SRAM save";
inline constexpr char kSramDescription[] = "Battery save (.srm .sav)";
// The backup comes first in the wording because it comes first in the import: when that copy
// fails, the present save is left as it was.
inline constexpr char kSaveImportFailedText[] =
    "Not imported: the save could not be backed up to .bak first, or the picked file could not be copied in.";
// Clearing follows the same order, so a save that could not be copied to .bak is not removed.
inline constexpr char kSaveClearFailedText[] = "Not cleared: the save could not be backed up to .bak first, or removed.";
// Keep in step with the extensions named in kSramDescription.
inline constexpr const char* kSramPatterns[] = {"*.srm", "*.sav"};

// ---- video panel ----
inline constexpr char kDisplayHeading[] = "DISPLAY";
// Adjacent literals join with nothing between them, so the space after "GPU" at the break must
// stay; the \n marks are the tooltip's own line breaks.
inline constexpr char kSupersamplingTip[] =
    "Internal-resolution SSAA.\nOffline: full software/GL supersampling.\nNetplay (OpenGL): present quality via GPU "
    "FBO;\nCPU VRAM authority stays at 1x for snaps/digests.";
inline constexpr char kFmvFilterLockedTip[] = "Antialiasing is off, so video is presented with hard pixels.";
inline constexpr char kPerspectiveTip[] =
    "Interpolates textures with perspective, which stops large floors and walls from warping as the camera "
    "moves.\n\nApplied only to polygons the runtime can prove came from the 3D pipeline, so 2D art and menus are "
    "left alone.";
// Holds an em dash typed directly, so this header has to be saved and compiled as UTF-8 for ImGui
// to show it.
inline constexpr char kVsyncTip[] =
    "On: the swap waits for the panel — no tearing.\nOff: swap immediately — lowest display latency, may "
    "tear.\nAdaptive: vsync while the game keeps up, immediate when it drops below the refresh rate.\n\nThe runtime "
    "still paces frames to the console's own rate either way, so Off does not run the game fast.";
// The choices are spelled out by hand here, so a changed set of depths needs this text changed
// too.
inline constexpr char kRewindDepthTip[] =
    "How many local rewind snapshots to keep (50 / 100 / 150 / 200).\nTakes effect on the next launch.";
// Interval and depth together set how far back rewind reaches: 100 snapshots 8 frames apart span
// about 800 frames, some 13 seconds at 60 frames per second.
inline constexpr char kRewindIntervalTip[] =
    "Frames between rewind snapshots (1 / 4 / 8 / 12 / 15).\nFMV still densifies toward 4 when this is "
    "sparser.\nTakes effect on the next launch.";
inline constexpr char kHdTexturesLabel[] = "HD textures";
inline constexpr char kHdPackLabel[] = "HD texture pack";
inline constexpr char kHdPackPickerTitle[] = "Select HD pack folder (contains hires.txt)";

// ---- audio panel ----
inline constexpr char kAudioHeading[] = "AUDIO";
inline constexpr char kSystemDefaultDevice[] = "(system default)";
inline constexpr char kMsu1MusicLabel[] = "Enable MSU-1 music";
inline constexpr char kMsu1FolderPickerTitle[] = "Select MSU-1 music folder";
inline constexpr char kLocalizationHeading[] = "LOCALIZATION";

// ---- shell modals ----
inline constexpr char kRestoreDefaultsWindowName[] = "Restore default settings?";
inline constexpr char kRestoreDefaultsText[] =
    "This resets display, audio, controller, and launcher choices. Your selected ROM, SRAM, and save states are not "
    "changed.";
inline constexpr char kSkipLauncherWindowName[] = "Skip the launcher on boot?";
// Quotes the command-line option, the key and its table literally, as the user must type them;
// renaming any of them means editing this text.
inline constexpr char kSkipLauncherText[] =
    "The launcher will no longer appear - the game boots straight in. To bring it back, run with \"--launcher\" or "
    "set \"skip_launcher = false\" in the [launcher] table of settings.toml, beside the game's executable.";
inline constexpr char kSkipOnBootLabel[] = "Skip on Boot";
inline constexpr char kPlayFailedWindowName[] = "Cannot Start the Game";
// This and the next text end in a colon to lead into a reason; launcher_play_failed takes what
// failed and why as separate strings.
inline constexpr char kPlayModsFailedText[] = "The enabled mods could not be applied, so the game did not start:";
inline constexpr char kPlayRomPatchFailedText[] = "The ROM patch could not be prepared, so the game did not start:";
inline constexpr char kOkLabel[] = "OK";
inline constexpr char kCancelLabel[] = "Cancel";
