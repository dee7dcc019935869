#include "utilif/DynLib.h"

#include <dlfcn.h>
#include <link.h>

namespace halden_orvane {

void* DynLib::Open(const char* path, std::string& error) {
    void* lib = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (!lib) {
        const char* why = dlerror();
        error = why ? why : "unknown error";
    }
    return lib;
}

void* DynLib::Symbol(void* lib, const char* name) {
    return dlsym(lib, name);
}

void DynLib::Close(void* lib) {
    dlclose(lib);
}

std::string DynLib::Resolve(const char* name) {
    void* h = dlopen(name, RTLD_LAZY | RTLD_LOCAL);
    if (!h)
        return {};
    std::string path;
    struct link_map* map = nullptr;
    if (dlinfo(h, RTLD_DI_LINKMAP, &map) == 0 && map && map->l_name)
        path = map->l_name;
    dlclose(h);
    return path;
}

}  // namespace halden_orvane
