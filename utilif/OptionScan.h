// The options of a command line, one at a time, by the system's own rules (getopt on
// POSIX): letters lists the option letters, a ':' after one that takes an argument; a
// leading '+' ends the scan at the first argument that is no option. Nothing is
// printed: an unknown option or a missing argument comes back as '?'.
#pragma once

namespace halden_orvane {

class OptionScan {
  public:
    // Starts a new scan from the first argument after the program name. One scan at a
    // time per process (the system's scanner keeps its state globally).
    OptionScan(int argc, char** argv, const char* letters);
    // The next option letter, or -1 after the last option.
    int Next();
    // The argument of the option Next returned last; nullptr when it takes none.
    const char* Argument() const { return arg_; }

  private:
    int argc_;
    char** argv_;
    const char* letters_;
    const char* arg_ = nullptr;
};

}  // namespace halden_orvane
