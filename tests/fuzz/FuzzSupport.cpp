/*
 * Cuts a fuzz input into messages and handles the files the harnesses feed to the agent's code.
 * Failed setup or writing ends in Fail, which aborts, while ReadFile gives an empty string for a
 * file it cannot open. The views from Turns point into the caller's buffer, which must outlive
 * them.
 */
#include "FuzzSupport.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace orvfuzz {

std::vector<std::string_view> Turns(const uint8_t* data, size_t size) {
    std::vector<std::string_view> out;
    std::string_view rest(reinterpret_cast<const char*>(data), size);
    for (;;) {
        const size_t at = rest.find(kTurn);
        // Without a separator, at is npos and substr takes all that is left; a trailing separator
        // therefore yields a last, empty message.
        out.push_back(rest.substr(0, at));
        if (at == std::string_view::npos)
            return out;
        rest.remove_prefix(at + 1);
    }
}

const std::string& ScratchDir() {
    static const std::string dir = [] {
        const char* tmp = getenv("TMPDIR");
        std::string t = std::string(tmp && *tmp ? tmp : "/tmp") + "/orv_fuzz_XXXXXX";
        // mkdtemp writes the final name over the X's in t.
        if (!mkdtemp(t.data()))
            Fail("mkdtemp", t);
        return t;
    }();
    return dir;
}

void WriteFile(const std::string& path, std::string_view bytes) {
    const size_t slash = path.rfind('/');
    if (slash != std::string::npos && slash > 0)
        mkdir(path.substr(0, slash).c_str(), 0755);  // the root's etc/ on the first write
    FILE* f = fopen(path.c_str(), "wb");
    // fclose is checked too, since buffered bytes may fail only when flushed.
    if (!f || fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size() || fclose(f) != 0)
        Fail("cannot write", path);
}

std::string ReadFile(const std::string& path) {
    std::string out;
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return out;
    char buf[65536];
    for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;)
        out.append(buf, static_cast<size_t>(n));
    close(fd);
    return out;
}

void Fail(const char* what, const std::string& detail) {
    fprintf(stderr, "fuzz property broken: %s\n%s\n", what, detail.c_str());
    abort();
}

}  // namespace orvfuzz
