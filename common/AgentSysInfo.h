// Host figures and names for the state and host reports, console input helpers,
// and the service command lines the console runs.
#pragma once

#include <cstdint>
#include <string>

struct AGENT_SYSINFO {
    int32_t cpu_usage;   // percent over a 500 ms sample, truncated
    int32_t cpu_cores;   // logical processors online
    uint64_t mem_avail;  // available physical memory, bytes
    uint64_t mem_total;  // total physical memory, bytes
};

// Processor use in percent (0-100) over 500 ms from /proc/stat, iowait counted as
// idle; blocks for the sample. 0 when the figures cannot be read.
int getCpuUsage();
// Fills info; memory figures that cannot be read keep their values. Returns true.
bool AgentGetState(AGENT_SYSINFO& info);
// host name, PRETTY_NAME of /etc/os-release (else "sysname release" of uname) and
// the architecture name. A host name that cannot be read leaves host unchanged.
bool AgentGetInfo(std::string& host, std::string& os, std::string& arch);
// Architecture name of a uname machine text: "x86_64", "x86", "ARM",
// "Intel Itanium-based" or "other".
std::string AgentArchName(const char* machine);
// PRETTY_NAME of an os-release file; "" when absent.
std::string AgentOsReleaseName(const char* path);

// Code set of the environment's locale (LC_ALL, LC_CTYPE, LANG), e.g. "UTF-8".
std::string GetLocalEncoding();
// The same; env is not examined.
std::string AnalysisEnvEncoding(char** env);

// Reads one whitespace-delimited word from standard input, as a formatted read does:
// leading white space is skipped and the delimiter stays unread. False only when input
// ended before any character of a word.
bool ReadWord(std::string& text);
// ReadWord with echo off on a terminal (pass words); echo is back afterwards, also when
// a signal ends the process during the read.
bool my_getch(std::string& text);
// "Press any key". The rest of the line of the word read last is skipped first; then one
// key in raw mode on a terminal, one line otherwise (so a pipe can drive it). Returns 0,
// or -1 when input ended.
int GetPause(const char* unused);

// The agent's own "--install" / "--uninstall" and the service start ("systemctl
// start pellorn", systemctl found through PATH), run without a shell. True when
// the command ran and exited with 0; output gets what it printed (standard error
// included), or the failure text when it could not be started.
bool InstallServ(std::string& output);
bool UnInstallServ(std::string& output);
bool RunServ(std::string& output);
