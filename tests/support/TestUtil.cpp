#include "TestUtil.h"

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>

namespace orvtest {

std::string Slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

bool WriteFileAtomic(const std::string& path, const std::string& text) {
    const std::string tmp = path + ".tmp";
    {
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        out << text;
        if (!out)
            return false;
    }
    return std::rename(tmp.c_str(), path.c_str()) == 0;
}

int Occurrences(const std::string& text, const std::string& what) {
    int n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

std::string LoopbackIp(int net) {
    const unsigned pid = static_cast<unsigned>(getpid());
    return "127." + std::to_string(net) + "." + std::to_string(pid / 254 % 254 + 1) + "." +
           std::to_string(pid % 254 + 1);
}

}  // namespace orvtest
