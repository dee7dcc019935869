// A configuration directory: the folder that holds pellorn.cfg and the saved policy files.
#pragma once

#include <string>

namespace halden_orvane {

class ConfigDir {
  public:
    // Creates the directory when it is missing.
    explicit ConfigDir(std::string path);
    const std::string& GetPath() const { return m_path; }
    std::string File(const std::string& name) const;
    bool Valid() const { return m_valid; }

  private:
    std::string m_path;
    bool m_valid;
};

}  // namespace halden_orvane
