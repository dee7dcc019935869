// Small helpers of the tests that run the real programs: whole files, counts in output,
// and loopback addresses of their own.
#pragma once

#include <string>

namespace orvtest {

// The whole file, "" when it cannot be read.
std::string Slurp(const std::string& path);
// Writes text to a temporary file beside path and renames it into place, so a program
// reading path sees the old or the new text. False when that fails.
bool WriteFileAtomic(const std::string& path, const std::string& text);
// How often what occurs in text (overlapping occurrences counted).
int Occurrences(const std::string& text, const std::string& what);
// 127.<net>.x.y with x.y taken from this process's id, so that tests run in parallel
// (also from several build trees) each reach their own companions.
std::string LoopbackIp(int net);

}  // namespace orvtest
