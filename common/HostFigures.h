// Figures and names of this host as the operating system reports them; the host and
// state reports of AgentSysInfo are built on these.
#pragma once

#include <cstdint>
#include <string>

class HostFigures {
  public:
    // Processor time since start-up in the system's ticks, over all processors; waiting
    // for input/output counts as idle.
    struct CpuTimes {
        unsigned long long idle = 0;
        unsigned long long total = 0;
    };
    // The kernel's name, release and machine (hardware) name.
    struct Kernel {
        std::string name;
        std::string release;
        std::string machine;
    };

    // False when the times cannot be read.
    static bool ReadCpuTimes(CpuTimes& t);
    // Total and available physical memory in bytes; false unless both were read.
    static bool ReadMemory(uint64_t& total, uint64_t& avail);
    // Logical processors online; 0 when unknown.
    static int OnlineProcessors();
    // False when the host name cannot be read.
    static bool ReadHostName(std::string& name);
    // False when the kernel does not say.
    static bool ReadKernel(Kernel& k);
    // The os-release file naming the installed system; "" on a system without one.
    static const char* OsReleaseFile();
    // Code set of the environment's locale ("UTF-8"), read without changing the
    // process's locale.
    static std::string LocaleCodeset();
};
