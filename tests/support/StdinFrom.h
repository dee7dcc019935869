// Test support: standard input read from a pipe holding a text, for the life of the object.
#pragma once

#include <stdio_ext.h>
#include <unistd.h>

#include <cstdio>
#include <string>

namespace orvtest {

class StdinFrom {
  public:
    explicit StdinFrom(const std::string& text) {
        int fds[2];
        if (pipe(fds) != 0)
            return;
        // A pipe holds far more than the few lines tests give it.
        ssize_t w = write(fds[1], text.data(), text.size());
        (void)w;
        close(fds[1]);
        saved_ = dup(STDIN_FILENO);
        dup2(fds[0], STDIN_FILENO);
        close(fds[0]);
        __fpurge(stdin);  // nothing read before stays buffered
        clearerr(stdin);
    }
    ~StdinFrom() {
        if (saved_ < 0)
            return;
        dup2(saved_, STDIN_FILENO);
        close(saved_);
        __fpurge(stdin);
        clearerr(stdin);
    }
    StdinFrom(const StdinFrom&) = delete;
    StdinFrom& operator=(const StdinFrom&) = delete;

  private:
    int saved_ = -1;
};

}  // namespace orvtest
