// Runs a program to its end in a given working folder with a given standard input, and gives back
// its exit status, standard output and standard error.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/child_process.hpp"
#include "support/test_support.hpp"

namespace test_support {

// A program's console text with its line ends as "\n": a Windows console program ends its lines
// with "\r\n".
inline std::string console_text(std::string text) {
    if constexpr (ON_WINDOWS) {
        std::string out;
        out.reserve(text.size());
        for (std::size_t i = 0; i < text.size(); ++i) {
            if (!(text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n')) {
                out += text[i];
            }
        }
        return out;
    }
    return text;
}

struct ProgramResult {
    int status = -1;  // exit status, or 128 + the signal that ended it
    std::string out;
    std::string err;
};

// A program started as `setup` says, with `input` on standard input, running until finish():
// its standard output and error go to files of a fresh folder, whatever `setup` names for them.
// Several may run at once, started one after another from one thread: a process that starts
// programs from several threads at once can hang in qemu-user's emulation of fork (a lock of
// the emulator held by another thread at the fork stays held in the child).
class StartedProgram {
  public:
    StartedProgram(const std::vector<std::string>& argv, ChildSetup setup,
                   const std::string& input = "") {
        setup.stdin_path = io_.path() / "in";
        setup.stdout_path = io_.path() / "out";
        setup.stderr_path = io_.path() / "err";
        write_file(setup.stdin_path, input);
        child_.emplace(argv, setup);
    }

    // Waits for the program's end.
    ProgramResult finish() {
        ProgramResult result;
        result.status = child_->wait();
        result.out = console_text(read_file(io_.path() / "out"));
        result.err = console_text(read_file(io_.path() / "err"));
        if (on_finish) {
            on_finish(result);
        }
        return result;
    }

    // The running program's process identifier.
    long long pid() const { return child_->pid(); }

    // Called with the result when finish() has it.
    std::function<void(const ProgramResult&)> on_finish;

  private:
    TempDir io_;
    std::optional<ChildProcess> child_;  // after io_: killed, if still running, before it goes
};

// Runs `argv` as `setup` says, with `input` on standard input, to its end.
inline ProgramResult run_program(const std::vector<std::string>& argv, ChildSetup setup,
                                 const std::string& input = "") {
    return StartedProgram(argv, std::move(setup), input).finish();
}

// The program started in `cwd` with `args`; `env` entries replace or add variables.
inline ChildSetup program_setup(const std::filesystem::path& cwd,
                                const std::map<std::string, std::string>& env) {
    ChildSetup setup;
    setup.cwd = cwd;
    for (const auto& [name, value] : env) {
        setup.env[name] = value;
    }
    return setup;
}

inline std::vector<std::string> program_argv(const std::filesystem::path& program,
                                             const std::vector<std::string>& args) {
    std::vector<std::string> argv{program.string()};
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
}

inline ProgramResult run_program(const std::filesystem::path& program,
                                 const std::vector<std::string>& args,
                                 const std::filesystem::path& cwd, const std::string& input = "",
                                 const std::map<std::string, std::string>& env = {}) {
    return run_program(program_argv(program, args), program_setup(cwd, env), input);
}

}  // namespace test_support
