// Call stack capture for crash reports.
#pragma once

#include <string>

namespace halden_orvane {

class CallStack {
  public:
    // Text of at most maxFrames frames, one per line, skipping the innermost skip frames.
    static std::string Capture(int maxFrames, int skip);
    // Writes the current stack to fd with async-signal-safe calls only.
    static void WriteSignalSafe(int fd, int maxFrames);
};

}  // namespace halden_orvane
