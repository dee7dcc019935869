#include "utilif/ConfigDir.h"

#include "utilif/Path.h"

namespace halden_orvane {

ConfigDir::ConfigDir(std::string path) : m_path(std::move(path)), m_valid(Path::MakeDirs(m_path)) {}

std::string ConfigDir::File(const std::string& name) const {
    return Path::Combine({m_path, name});
}

}  // namespace halden_orvane
