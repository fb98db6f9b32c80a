// Fakes of the desktop tools the launcher runs (zenity, xdg-open) in a
// folder that becomes the whole PATH, so no real dialog or browser can ever
// start during a test. Each fake records its argument vector; the fake
// zenity answers a file selection with FAKE_ZENITY_ANSWER (in the locale's
// character set, as the real one does) and ends with FAKE_ZENITY_EXIT. The environment it changes is restored afterwards.
#pragma once

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace launcher_test {

// One variable saved on construction and put back on destruction.
class SavedEnv {
public:
    explicit SavedEnv(const char* name) : name_(name)
    {
        if (const char* value = std::getenv(name)) value_ = value;
    }
    ~SavedEnv()
    {
        if (value_)
            setenv(name_.c_str(), value_->c_str(), 1);
        else
            unsetenv(name_.c_str());
    }
    SavedEnv(const SavedEnv&) = delete;
    SavedEnv& operator=(const SavedEnv&) = delete;

private:
    std::string name_;
    std::optional<std::string> value_;
};

class FakeTools {
public:
    // Tools live in folder/tools; their calls are logged to folder/calls.
    explicit FakeTools(const std::filesystem::path& folder) : tools_(folder / "tools"), log_(folder / "calls")
    {
        std::filesystem::create_directories(tools_);
        const std::string record = "#!/bin/sh\n{ printf 'CALL\\0'; for a in \"$@\"; do printf '%s\\0' \"$a\"; done; } >> '" +
                                   log_.string() + "'\n";
        install("zenity", record +
                              "case \"$1\" in --file-selection)\n"
                              // As zenity's toolkit does, the answer is converted to the
                              // locale's character set: outside UTF-8 every byte beyond
                              // ASCII comes out as '?'.
                              "  ctype=${LC_ALL:-${LC_CTYPE:-$LANG}}; answer=$FAKE_ZENITY_ANSWER\n"
                              "  case \"$ctype\" in *[Uu][Tt][Ff]-8*|*[Uu][Tt][Ff]8*) ;;\n"
                              "  *) answer=$(printf '%s' \"$answer\" | LC_ALL=C /usr/bin/tr -c '\\040-\\176' '?');; esac\n"
                              "  if [ -n \"$answer\" ]; then printf '%s\\n' \"$answer\"; fi\n"
                              "  exit \"${FAKE_ZENITY_EXIT:-0}\";;\nesac\nexit 0\n");
        install("xdg-open", record + "exit 0\n");
        setenv("PATH", tools_.c_str(), 1);
        setenv("DISPLAY", ":fake", 1);
        unsetenv("FAKE_ZENITY_ANSWER");
        unsetenv("FAKE_ZENITY_EXIT");
    }

    // Every recorded call: the program's arguments after its name.
    std::vector<std::vector<std::string>> calls() const
    {
        std::ifstream in(log_, std::ios::binary);
        std::vector<std::vector<std::string>> out;
        std::string piece;
        while (std::getline(in, piece, '\0')) {
            if (piece == "CALL")
                out.emplace_back();
            else if (!out.empty())
                out.back().push_back(piece);
        }
        return out;
    }
    void clear_calls() const { std::filesystem::remove(log_); }
    void remove(const char* tool) const { std::filesystem::remove(tools_ / tool); }

private:
    void install(const char* name, const std::string& script) const
    {
        const std::filesystem::path path = tools_ / name;
        std::ofstream(path, std::ios::trunc) << script;
        ::chmod(path.c_str(), 0755);
    }

    SavedEnv path_{"PATH"};
    SavedEnv display_{"DISPLAY"};
    SavedEnv wayland_{"WAYLAND_DISPLAY"};
    SavedEnv answer_{"FAKE_ZENITY_ANSWER"};
    SavedEnv exit_{"FAKE_ZENITY_EXIT"};
    std::filesystem::path tools_;
    std::filesystem::path log_;
};

} // namespace launcher_test
