// The texts the launcher model shows the user through its status lines, in
// one place so pages and tests name the same constant.
#pragma once

// ---- game selection ----
// The size text of a game file that cannot be read or is empty.
inline constexpr char kUnreadableSizeText[] = "--";
// Why a remembered game file was not taken: a path cut to the launcher's
// field would name another file.
inline constexpr char kGamePathTooLongText[] =
    "The remembered game file's path is too long for the launcher to use. Please choose one with a shorter path.";

// ---- memory cards ----
// A card path that names no file: the game would find no card in the slot.
inline constexpr char kCardIsFolderText[] = "This card is a folder, not a card file.";
// A folder is not a file either, so this wider text fits only once kCardIsFolderText has been
// ruled out.
inline constexpr char kCardNotAFileText[] = "This card is not a file.";

// ---- BIOS ----
inline constexpr char kBiosVerifyFailedText[] = "BIOS verification failed.";
// Kept apart from kBiosVerifyFailedText: here there is no file to check, there a file was checked
// and did not pass.
inline constexpr char kBiosNotFoundText[] = "BIOS file not found.";
inline constexpr char kUsingOpenBiosText[] = "Using OpenBIOS.";
// The text refers to two other actions by their wording, "Generate & rebuild" and "Use OpenBIOS".
// If either is renamed in the launcher, this text has to follow, and so does kPlayNeedsBiosTip for
// the second.
inline constexpr char kBiosNeedsRebuildText[] =
    "This retail BIOS is not compiled into the current build. Generate & rebuild to add it (or Use OpenBIOS).";

// ---- background jobs ----
inline constexpr char kJobThreadFailedText[] = "Failed to start prepare thread.";
// A job of an earlier run of the launcher still runs its host callback; no
// second one may run beside it.
inline constexpr char kJobStillRunningText[] =
    "A background job from before is still running. Try again when it has finished.";
// The ellipsis, dash and arrow in these texts are not ASCII. In UTF-8 each takes three bytes, so
// this text is 21 characters but 23 bytes, 24 with the terminator. Size buffers by bytes, and
// never cut a text in the middle of such a character.
inline constexpr char kPreparingDiscText[] = "Preparing disc image…";
inline constexpr char kBuildingGameText[] = "Building game…";
// Names the action that was refused, as kFmvTimingNeedsGameText does for the other FMV job. The
// two conditions are alike but the texts are not interchangeable.
inline constexpr char kPgoNeedsGameText[] = "Select a disc image before optimizing FMV.";
inline constexpr char kPgoTitle[] = "Optimize FMV Playback";
inline constexpr char kPgoProgressText[] = "Optimizing FMV (instrument → train → rebuild)…";
inline constexpr char kFmvTimingNeedsGameText[] = "Select a disc image before applying FMV timing.";
inline constexpr char kFmvTimingTitle[] = "Apply FMV Timing Opt";
inline constexpr char kFmvTimingProgressText[] = "Regenerating sources and rebuilding…";
inline constexpr char kToolchainExistingText[] = "Using existing portable toolchain.";
inline constexpr char kToolchainUnavailableText[] = "Toolchain install is not available in this build.";
// Offers two ways out, a local zip or the download. The archive kind named here has to stay the
// one the installer accepts, or the user is sent looking for the wrong file.
inline constexpr char kToolchainNeedsSourceText[] = "Select a cmake-clang-v1 toolchain zip, or enable automatic download.";
inline constexpr char kToolchainUpdatingTitle[] = "Updating build tools…";
inline constexpr char kToolchainInstallingTitle[] = "Installing build tools…";
inline constexpr char kToolchainDownloadUpdateText[] = "Downloading toolchain update…";
inline constexpr char kToolchainDownloadText[] = "Downloading portable cmake/clang…";
inline constexpr char kToolchainZipText[] = "Installing toolchain from zip…";
inline constexpr char kToolchainSkipUpdateText[] = "Keeping current toolchain — continue with BIOS and disc.";
inline constexpr char kToolchainReadyText[] = "Build tools ready — continue with BIOS and disc.";
inline constexpr char kToolchainFailedText[] = "Toolchain install failed.";
// Each of the five callback texts names the one that is absent, so the status line alone tells
// which job could not be run.
inline constexpr char kNoPrepareCallbackText[] = "No prepare callback.";
inline constexpr char kNoRebuildCallbackText[] = "No rebuild callback.";
inline constexpr char kNoToolchainCallbackText[] = "No toolchain ensure callback.";
inline constexpr char kNoPgoCallbackText[] = "No PGO optimize callback.";
inline constexpr char kNoFmvTimingCallbackText[] = "No FMV timing optimize callback.";
inline constexpr char kBuildCompleteText[] = "Build complete.";
inline constexpr char kPgoCompleteText[] = "FMV optimize complete.";
inline constexpr char kFmvTimingCompleteText[] = "FMV timing applied.";
// The three restarting texts repeat the wording of kBuildCompleteText, kPgoCompleteText and
// kFmvTimingCompleteText and add that a restart follows. Use them only where it does, and change
// both texts of a pair together.
inline constexpr char kBuildRestartingText[] = "Build complete — restarting…";
inline constexpr char kPgoRestartingText[] = "FMV optimize complete — restarting…";
inline constexpr char kFmvTimingRestartingText[] = "FMV timing applied — restarting…";
inline constexpr char kRebuildFailedText[] = "Rebuild failed.";
inline constexpr char kPgoFailedText[] = "FMV optimize failed.";
inline constexpr char kFmvTimingFailedText[] = "FMV timing apply failed.";
inline constexpr char kSourcesReadyText[] = "Sources ready — starting build…";
inline constexpr char kDiscReadyText[] = "Disc ready.";
inline constexpr char kDiscPrepareFailedText[] = "Disc prepare failed.";

// ---- page frame ----
inline constexpr char kSkipLauncherLabel[] = "Skip launcher on boot";
inline constexpr char kRestoreDefaultsLabel[] = "Restore Defaults";
inline constexpr char kSetPlayerNameLabel[] = "Set player name";
inline constexpr char kBackLabel[] = "< Back";
inline constexpr char kNetplayLabel[] = "NETPLAY";
inline constexpr char kPlayLabel[] = "PLAY";
inline constexpr char kConnectingToLobbyText[] = "Connecting to lobby server…";
// Tells a failed save from a failed change: the new values are in effect for this run and are lost
// when it ends.
inline constexpr char kNetworkSettingsNotSavedText[] =
    "Network settings could not be saved: they apply until the launcher closes.";
inline constexpr char kModOperationFailedText[] = "The mod operation failed.";
inline constexpr char kPlayNeedsBiosTip[] = "Select a valid BIOS first (or Use OpenBIOS when this build allows it).";
// A printf format, not a finished text: it takes exactly one string argument, the kind of game
// file to select. Shown unformatted, it would display the "%s". kPlayNeedsVerifiedGameTip takes
// the same argument, so either can be passed to the same formatting call.
inline constexpr char kPlayNeedsGameTip[] = "Select a valid %s first";
inline constexpr char kPlayNeedsVerifiedGameTip[] = "Select a verified %s first";
inline constexpr char kPlayWaitsForJobTip[] = "Wait for the current setup job to finish";

// ---- cartridge extras: the patched ROM that Play prepares ----
inline constexpr char kRomPatchNeedsVerifiedSourceText[] = "The source ROM must verify before applying a patch.";
// Covers two conditions with one text, so it cannot tell the user which of the two paths to look
// at.
inline constexpr char kRomPatchFilesMissingText[] = "Patch file or cache directory is unavailable.";
inline constexpr char kRomPatchReadFailedText[] = "Could not read the source ROM or patch file.";
// The appliers in rom_patch.cpp answer every refusal with the same 0, so this text lists the
// possible causes instead of naming one.
inline constexpr char kRomPatchRejectedText[] = "Patch rejected: wrong source, invalid data, or checksum failure.";
inline constexpr char kRomPatchWrongReleaseText[] = "This executable was built for a different patch release.";
inline constexpr char kRomPatchCachePathTooLongText[] = "The patched-ROM cache path is too long.";
inline constexpr char kRomPatchCacheWriteFailedText[] = "Could not write the patched-ROM cache.";
// Claims a checksum match. bps_apply compares the result's CRC-32 itself, but ips_apply compares
// none, so after an IPS patch the claim rests on a check made by the caller.
inline constexpr char kRomPatchPreparedText[] = "Patch prepared and checksum-verified.";
