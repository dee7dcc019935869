// A configuration directory: the folder that holds pellorn.cfg and the saved policy files.
#pragma once

#include <string>

namespace halden_orvane {

class ConfigDir {
  public:
    // Creates the directory when it is missing.
    explicit ConfigDir(std::string path);
    const std::string& GetPath() const { return path_; }
    std::string File(const std::string& name) const;
    bool Valid() const { return valid_; }

  private:
    std::string path_;
    bool valid_;
};

}  // namespace halden_orvane
