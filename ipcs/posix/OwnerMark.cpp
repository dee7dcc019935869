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

struct Held {
    int fd;
    int users;
};

std::mutex g_marksMutex;
// Never destroyed: servers still running when the process ends give their
// marks back from the exit handlers, after static objects may have gone.
std::map<std::string, Held>& Marks() {
    static auto* marks = new std::map<std::string, Held>;
    return *marks;
}

}  // namespace

bool OwnerMark::claim(const std::string& name) {
    std::lock_guard<std::mutex> guard(g_marksMutex);
    // Held here already means in use here: a second claim would give one key
    // set to two users.
    if (Marks().count(name)) {
        return false;
    }
    int fd = OpenNamedObject(name.c_str());
    if (fd < 0) {
        return false;
    }
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        close(fd);
        return false;
    }
    Marks()[name] = Held{fd, 1};
    return true;
}

bool OwnerMark::retain(const std::string& name) {
    std::lock_guard<std::mutex> guard(g_marksMutex);
    auto it = Marks().find(name);
    if (it == Marks().end()) {
        return false;
    }
    ++it->second.users;
    return true;
}

void OwnerMark::release(const std::string& name) {
    std::lock_guard<std::mutex> guard(g_marksMutex);
    auto it = Marks().find(name);
    if (it == Marks().end() || --it->second.users > 0) {
        return;
    }
    UnlinkNamedObject(name.c_str());
    close(it->second.fd);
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
