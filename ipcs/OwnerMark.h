// Marks that tell whether the process that registered something still lives.
// A process claims a named mark and holds it until it releases it or ends;
// any process can ask whether a mark is still held.
#pragma once

#include <string>

namespace IPCS {

class OwnerMark {
  public:
    // Claims the mark `name` for this process; false when another holder has it
    // or the mark cannot be made. Claiming a mark this process holds succeeds.
    static bool claim(const std::string& name);
    // Gives the mark back (no-op when this process does not hold it).
    static void release(const std::string& name);
    // True while some live process (this one included) holds the mark.
    static bool held(const std::string& name);
};

}  // namespace IPCS
