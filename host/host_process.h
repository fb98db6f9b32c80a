// The setup host's view of its environment and its child processes.
//
// Variables the host wants its children to see (the toolchain's PATH and
// friends) go into a private overlay instead of the process environment:
// setenv while another thread reads the environment (SDL does) can crash, and
// the toolchain is made current on the launcher's job thread while the UI
// thread runs. Every host lookup reads the overlay first, so the host behaves
// as if the variables were set, and every child is started with an explicit
// environment built from both. Children always get an argument vector, never
// a shell command line. Output capture for the generator lives with the
// codegen jobs, not here.
#pragma once

#include <spawn.h>
#include <sys/types.h>

#include <string>
#include <vector>

// Value of a variable as the host sees it: the overlay when it names the
// variable, else the process environment. Returns false when unset.
bool host_env_get(const char* name, std::string* out);

// Set in the overlay (the process environment is left alone).
void host_env_set(const char* name, const std::string& value);

// Forget every overlay entry (tests and a fresh activation use it).
void host_env_reset_overlay();

// Set, non-empty and not beginning with "0". Negative words such as "false"
// count as set: the switches are documented that way.
bool host_env_truthy(const char* name);

// The environment a child gets: the process environment with the overlay
// applied, then the given NAME=VALUE entries applied on top.
std::vector<std::string> host_child_environment(const std::vector<std::string>& extra = {});

// First executable regular file called name in the folders of PATH (as the
// host sees it). Returns false when there is none.
bool host_find_on_path(const char* name, std::string* out);

// Runs argv[0] (a path, or a bare name looked up on PATH) with the argument
// vector and waits for it. With discard_output standard output and standard
// error go to /dev/null. env null means host_child_environment(). Returns the
// exit status, or -1 when the program could not be started or died by a signal.
int host_run_tool(const std::vector<std::string>& argv, bool discard_output,
                  const std::vector<std::string>* env = nullptr);

// host_run_tool with standard output written to the file at stdout_path
// (created or emptied, mode 0600) and standard error discarded.
int host_run_tool_capturing(const std::vector<std::string>& argv, const std::string& stdout_path);

// Every child the host starts leads a process group of its own, so that
// what it starts in turn goes with it. The groups still running when the
// host ends are killed (at exit, and by the host's soft-exit signals): a
// generator or a download left behind would go on writing into the project
// or the store that the next start, or a second instance, works on.
void host_track_child_group(pid_t group);
void host_untrack_child_group(pid_t group);
// SIGKILL to every tracked group, and to every group tracked from then on
// (the host is ending). Async-signal-safe.
void host_kill_child_groups();
// posix_spawn for such a child, tracked before it returns; once the host
// is ending it starts nothing and answers ECANCELED.
int host_spawn_tracked(pid_t* pid, const char* path, const posix_spawn_file_actions_t* actions,
                       const posix_spawnattr_t* attributes, char* const argv[], char* const envp[]);
// Spawn attributes that start the child as the leader of a new group
// (destroy them with posix_spawnattr_destroy).
void host_spawn_attributes_init(posix_spawnattr_t* attributes);
// File actions for such a child, its standard input /dev/null: a group of
// its own is in the terminal's background, where a read from it would stop
// the child for good (destroy them with posix_spawn_file_actions_destroy).
void host_spawn_actions_init(posix_spawn_file_actions_t* actions);
// Waits for a child started with those attributes and tracked, untracks its
// group while the child's id is still reserved, and reaps it. False when
// waiting failed (errno set).
bool host_wait_child_group(pid_t pid, int* status);

// Replaces the process image with path and argv under host_child_environment().
// Returns only on failure (errno set).
void host_exec_replace(const char* path, const std::vector<std::string>& argv);
