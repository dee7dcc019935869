// Well-known directories and path joining (platform implementation in posix/).
#pragma once

#include <initializer_list>
#include <string>

namespace halden_orvane {

class Path {
  public:
    // Directory of the running executable into buf; false on failure.
    static bool GetAppPath(char* buf, int size);
    // File name of the running executable into buf, without its extension when noExt;
    // false on failure (buf then empty).
    static bool GetAppName(char* buf, int size, bool noExt);
    static std::string GetProgramPath();      // installed programs ("/opt")
    static std::string GetProgramDataPath();  // machine-wide program data ("/var/lib")
    static std::string GetWindowsPath();      // system configuration ("/etc")
    static std::string GetSystemPath();       // system programs ("/usr/bin")
    // Joins the parts with exactly one separator between them.
    static std::string Combine(std::initializer_list<std::string> parts);
    static char Separator();
    static bool Exists(const std::string& path);
    // Creates the directory and its parents (mode before umask); true when it exists afterwards.
    static bool MakeDirs(const std::string& path, int mode = 0777);
};

}  // namespace halden_orvane
