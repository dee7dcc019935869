// Routes the library's core log into a temporary file for the lifetime of the object.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include "utilif/Logger.h"

class LogCapture {
  public:
    LogCapture() {
        char tmpl[] = "/tmp/orv_model_log.XXXXXX";
        int fd = mkstemp(tmpl);
        if (fd >= 0)
            close(fd);
        path_ = tmpl;
        logger_.Open(path_.c_str(), halden_orvane::LOG_DEBUG, 0, 0);
        OrvCoreSetLogger(&logger_);
    }
    ~LogCapture() {
        OrvCoreSetLogger(nullptr);
        logger_.Close();
        unlink(path_.c_str());
    }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    // Everything logged so far.
    std::string Text() const {
        std::ifstream f(path_);
        std::stringstream ss;
        ss << f.rdbuf();
        return ss.str();
    }

  private:
    std::string path_;
    halden_orvane::Logger logger_;
};
