// The exception that stands for a fault in the code: its text carries the call stack.
#pragma once

#include <exception>
#include <string>

class SegfaultException : public std::exception {
  public:
    // "Segment fault, call stack:\n" and at most 50 frames, the innermost one skipped.
    SegfaultException();
    const char* what() const noexcept override { return text_.c_str(); }

  private:
    std::string text_;
};
