// Host-wide named objects on POSIX shared memory. Object names in the
// "Global\name" form become "/name"; when ORV_IPCS_NAMESPACE is set, its value
// (read at the first use) is put in front ("/<ns>.name") so that independent groups of processes
// (parallel test runs, side-by-side installations) never share objects.
#pragma once

#include <cstddef>
#include <string>

namespace IPCS {

// POSIX shared-memory name of an object name, or "" when it cannot be one.
std::string PosixObjectName(const char* name);

// Opens or creates the named object (mode 0660 whatever the umask), makes it at
// least `size` bytes long and maps `size` bytes read-write. Returns nullptr on
// failure with errno kept; *map_failed tells whether the mapping (true) or the
// object (false) failed.
void* MapNamedObject(const char* name, size_t size, bool* map_failed);

// Like MapNamedObject, for objects that must be initialised before any other
// process can open them: a missing object is made under a passing name,
// initialised by `init` and only then given its name (failing when another
// process got there first, whose object is then used).
void* MapPublishedObject(const char* name, size_t size, bool (*init)(void* mem), bool* map_failed);

// Opens (and unless `create` is false creates) the named object and returns its
// descriptor (close-on-exec), or -1 with errno kept.
int OpenNamedObject(const char* name, bool create = true);

// Removes the name from the host; objects already open stay usable.
void UnlinkNamedObject(const char* name);

}  // namespace IPCS
