// Runs a program and waits for it: an argument vector handed to the program as it is (no
// shell, so no argument can change what runs), started with no signal blocked whatever
// the caller's thread blocks.
#pragma once

#include <string>
#include <vector>

namespace halden_orvane {

struct RunOptions {
    enum class Output {
        Inherit,          // the program writes where this process does
        Stdout,           // standard output is captured, standard error inherited
        StdoutAndStderr,  // both are captured, interleaved as written
    };
    Output capture = Output::Inherit;
    // Standard input from /dev/null instead of this process's.
    bool nullStdin = false;
};

struct RunResult {
    // errno of the start when the program could not be started (missing, not executable,
    // empty argument vector), 0 when it ran.
    int error = 0;
    // How it ended: exited with code, or killed by signal.
    bool exited = false;
    int code = -1;
    int signal = 0;
    // What it wrote to the captured outputs.
    std::string output;

    // The exit code, 128 + the signal when killed, -1 when it did not run or its end is
    // unknown.
    int Status() const { return exited ? code : signal ? 128 + signal : -1; }
};

// Runs argv[0] (looked up in PATH when it holds no "/") with argv and waits for it to end,
// reading the captured output until the program closes it. False, with result.error set,
// when it could not be started.
bool RunProcess(const std::vector<std::string>& argv, const RunOptions& options, RunResult& result);

}  // namespace halden_orvane
