#include "utilif/ConfigDir.h"

#include "utilif/Path.h"

namespace halden_orvane {

ConfigDir::ConfigDir(std::string path) : path_(std::move(path)), valid_(Path::MakeDirs(path_)) {}

std::string ConfigDir::File(const std::string& name) const {
    return Path::Combine({path_, name});
}

}  // namespace halden_orvane
