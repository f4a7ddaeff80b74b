// Runs a program to its end in a given working folder with a given standard input, and gives back
// its exit status, standard output and standard error.
#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "child_process.hpp"
#include "test_support.hpp"

namespace test_support {

struct ProgramResult {
    int status = -1;  // exit status, or 128 + the signal that ended it
    std::string out;
    std::string err;
};

// Runs `argv` as `setup` says, with `input` on standard input; its standard output and error
// are collected from files of a fresh folder, whatever `setup` names for them.
inline ProgramResult run_program(const std::vector<std::string>& argv, ChildSetup setup,
                                 const std::string& input = "") {
    TempDir io;
    setup.stdin_path = io.path() / "in";
    setup.stdout_path = io.path() / "out";
    setup.stderr_path = io.path() / "err";
    write_file(setup.stdin_path, input);
    ProgramResult result;
    result.status = ChildProcess(argv, setup).wait();
    result.out = read_file(setup.stdout_path);
    result.err = read_file(setup.stderr_path);
    return result;
}

// `env` entries replace or add variables.
inline ProgramResult run_program(const std::filesystem::path& program,
                                 const std::vector<std::string>& args,
                                 const std::filesystem::path& cwd, const std::string& input = "",
                                 const std::map<std::string, std::string>& env = {}) {
    ChildSetup setup;
    setup.cwd = cwd;
    for (const auto& [name, value] : env) {
        setup.env[name] = value;
    }
    std::vector<std::string> argv{program.string()};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_program(argv, setup, input);
}

}  // namespace test_support
