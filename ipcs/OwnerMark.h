// Marks that tell whether the process that registered something still lives.
// A process claims a named mark and holds it until it releases it or ends;
// any process can ask whether a mark is still held.
#pragma once

#include <string>

namespace IPCS {

class OwnerMark {
  public:
    // Claims the mark `name` for this process; false when any holder has it,
    // this process included, or the mark cannot be made.
    static bool claim(const std::string& name);
    // Counts one more user of a mark this process holds, so that it takes one
    // more release to give it back; false when this process does not hold it.
    static bool retain(const std::string& name);
    // Drops one user of the mark; the last one gives it back (no-op when this
    // process does not hold it).
    static void release(const std::string& name);
    // True while some live process (this one included) holds the mark.
    static bool held(const std::string& name);
};

}  // namespace IPCS
