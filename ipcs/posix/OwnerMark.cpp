// A mark is an exclusive flock on a named shared-memory object. The lock
// belongs to the open file description, so the kernel drops it when the
// holding process ends, however it ends; a fresh descriptor opened to test the
// mark conflicts with it even inside the holding process. Callers claim, test
// and release marks under one host-wide lock, so unlinking on release cannot
// race with a test of the same name.
#include "OwnerMark.h"

#include <sys/file.h>
#include <unistd.h>
#include <map>
#include <mutex>

#include "posix/NamedObject.h"

namespace IPCS {

namespace {

std::mutex g_marksMutex;
std::map<std::string, int>& Marks() {
    static std::map<std::string, int> marks;
    return marks;
}

}  // namespace

bool OwnerMark::claim(const std::string& name) {
    std::lock_guard<std::mutex> guard(g_marksMutex);
    if (Marks().count(name)) {
        return true;
    }
    int fd = OpenNamedObject(name.c_str());
    if (fd < 0) {
        return false;
    }
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        close(fd);
        return false;
    }
    Marks()[name] = fd;
    return true;
}

void OwnerMark::release(const std::string& name) {
    std::lock_guard<std::mutex> guard(g_marksMutex);
    auto it = Marks().find(name);
    if (it == Marks().end()) {
        return;
    }
    UnlinkNamedObject(name.c_str());
    close(it->second);
    Marks().erase(it);
}

bool OwnerMark::held(const std::string& name) {
    {
        std::lock_guard<std::mutex> guard(g_marksMutex);
        if (Marks().count(name)) {
            return true;
        }
    }
    int fd = OpenNamedObject(name.c_str(), false);
    if (fd < 0) {
        return false;
    }
    bool free = flock(fd, LOCK_EX | LOCK_NB) == 0;
    close(fd);
    return !free;
}

}  // namespace IPCS
