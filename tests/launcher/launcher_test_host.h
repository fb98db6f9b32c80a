// A test host for the launcher: the services the host's record offers (disc,
// memory-card and BIOS checks, side-car persistence, the generate, rebuild,
// FMV and disc-preparation jobs, the toolchain manager) as fakes whose
// answers a test sets and whose calls it can read back, and a filler that
// puts them into a host configuration record the way this build's setup host
// does. Job fakes can hold their thread at a gate so a test sees a job
// running, and report progress before they answer. Test-only.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "launcher/orbel_launcher.h"

namespace launcher_test {

// One fake job callback: what it reports and answers, and what it was given.
struct FakeJob {
    int answer = 1;
    std::string result;
    std::string error;
    std::vector<std::pair<std::string, float>> progress; // reported before the gate
    bool gated = false;                                   // wait at the gate before answering
    // Written by the job thread, read under the host's lock.
    int calls = 0;
    std::string input;
    int mode = -1;            // toolchain mode
    std::string zip_path;     // toolchain archive ("(null)" for a null pointer)
    // The progress callback and user pointer of the last call, so a test can
    // report progress itself while the job waits at the gate.
    OrbelLauncherCProgressFn progress_fn = nullptr;
    void* progress_user = nullptr;
};

struct TestHostState {
    // verify_disc: the record it fills and its answer.
    int disc_answer = 1;
    int disc_verdict = 1;
    int disc_netplay_ok = 1;
    std::string disc_serial = "SCUS-94512";
    std::string disc_fingerprint = std::string(64, 'a');
    std::string disc_error; // the check's own text, given with a failed verdict
    int disc_calls = 0;
    // verify_bios: judged by size (512 KiB) and CRC-32 like the real host.
    uint32_t bios_validated_crc = 0;  // ok, no warning
    uint32_t bios_rebuild_crc = 0;    // valid but the build lacks it
    bool openbios_usable = true;
    int bios_answer = 1;              // 0: the check itself fails
    std::vector<std::string> bios_calls;
    // inspect_memcard: reads a raw card file.
    int memcard_calls = 0;
    // persist_setup
    std::vector<std::pair<std::string, std::string>> persisted; // (disc, bios)
    // toolchain
    int toolchain_ready = 1;
    int toolchain_ready_calls = 0;
    int update_answer = 0;
    std::string installed_version;
    std::string latest_version;
    const char* repair_note = nullptr;
    // jobs
    FakeJob generate, rebuild, pgo, prepare, toolchain;
};

// The host's state; reset it with reset_test_host() in every fixture.
TestHostState& test_host();
void reset_test_host();
// Locks the fields the job fakes write (calls, input, mode, zip_path).
std::unique_lock<std::mutex> lock_test_host();

// Gate of the job fakes: a gated job waits until the gate opens.
void open_job_gate();
// Waits until `count` gated jobs in all have reached the gate; false after timeout_ms.
bool wait_jobs_at_gate(int count, int timeout_ms = 5000);

// Fills host like this build's setup host (PlayStation profile, the offer
// flags, the codegen block with its texts and every fake above).
void fill_test_host(OrbelLauncherCHostConfig* host);

// The host callbacks themselves, for tests that wire a record by hand.
int fake_verify_disc(const char* path, OrbelLauncherCDiscVerify* out);
int fake_inspect_memcard(const char* path, OrbelLauncherCMemcard* out);
int fake_verify_bios(const char* path, OrbelLauncherCBiosVerify* out);
int fake_persist_setup(void* ctx, const char* disc, const char* bios);
int fake_prepare_disc(const char* input, char* result, size_t result_size, char* error, size_t error_size);
int fake_generate_job(const char* input, char* result, size_t result_size, char* error, size_t error_size,
                      OrbelLauncherCProgressFn progress, void* user);
int fake_rebuild_job(const char* input, char* result, size_t result_size, char* error, size_t error_size,
                     OrbelLauncherCProgressFn progress, void* user);
int fake_pgo_job(const char* input, char* result, size_t result_size, char* error, size_t error_size,
                 OrbelLauncherCProgressFn progress, void* user);
int fake_toolchain_is_ready();
int fake_ensure_toolchain(int mode, const char* zip_path, char* error, size_t error_size,
                          OrbelLauncherCProgressFn progress, void* user);
int fake_toolchain_update_available(char* installed, size_t installed_size, char* latest, size_t latest_size);
const char* fake_toolchain_repair_note();

} // namespace launcher_test
