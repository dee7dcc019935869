// Shared libraries loaded at run time.
#pragma once

#include <string>

namespace halden_orvane {

class DynLib {
  public:
    // Loads the library at path (a file, or a name for the loader's own search) with
    // every symbol bound at once and kept out of the global namespace. nullptr on
    // failure, with the loader's reason in error.
    static void* Open(const char* path, std::string& error);
    // Address of the symbol name in lib; nullptr when lib has none.
    static void* Symbol(void* lib, const char* name);
    // Unloads a library of Open.
    static void Close(void* lib);
    // The file the loader's own search finds for name ("libpcap.so.1" ->
    // "/usr/lib/x86_64-linux-gnu/libpcap.so.1"); "" when it finds none.
    static std::string Resolve(const char* name);
};

}  // namespace halden_orvane
