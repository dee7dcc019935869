// Shared pieces of the fuzz harnesses: splitting one input into several peer messages,
// scratch directories and whole-file reads and writes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace orvfuzz {

// One input byte that separates the messages of a harness that plays several turns of a
// peer (answers of the data center, connections to the control channel).
inline constexpr char kTurn = '\x1e';

// The input cut at every kTurn; an input without one is a single message.
std::vector<std::string_view> Turns(const uint8_t* data, size_t size);

// A directory of its own for this process below the system's temporary directory, created
// on the first call and reused after it.
const std::string& ScratchDir();

// Replaces path with the bytes (making its directory when missing); aborts when it cannot (the
// harness would test nothing).
void WriteFile(const std::string& path, std::string_view bytes);
// The file's bytes; empty when it cannot be read.
std::string ReadFile(const std::string& path);

// Reports a broken property and aborts, so libFuzzer keeps the input.
[[noreturn]] void Fail(const char* what, const std::string& detail);

}  // namespace orvfuzz
