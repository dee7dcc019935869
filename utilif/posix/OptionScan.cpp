#include "utilif/OptionScan.h"

#include <getopt.h>

namespace halden_orvane {

OptionScan::OptionScan(int argc, char** argv, const char* letters)
    : argc_(argc), argv_(argv), letters_(letters) {
    opterr = 0;
    optind = 0;  // 0 makes glibc restart its scan from the first argument
}

int OptionScan::Next() {
    const int c = getopt(argc_, argv_, letters_);
    arg_ = c == -1 ? nullptr : optarg;
    return c;
}

}  // namespace halden_orvane
