// Conversion of text between character encodings with iconv, through a fixed buffer
// of N bytes that is emptied into the result whenever it fills.
#pragma once

#include <iconv.h>

#include <cerrno>
#include <cstddef>
#include <string>

namespace halden_orvane {

template <size_t N>
class Encoding {
    static_assert(N > 1, "the first chunk leaves one byte free");

  public:
    // Converts in from the encoding from to the encoding to (iconv names; a suffix such
    // as "//IGNORE" drops what the target cannot hold) into out. False, with out empty,
    // when iconv cannot open the conversion. A conversion error other than a full
    // buffer ends the conversion and keeps what was converted up to there.
    static bool Convert(const char* from, const char* to, const std::string& in, std::string& out) {
        out.clear();
        iconv_t cd = iconv_open(to, from);
        if (cd == reinterpret_cast<iconv_t>(-1))
            return false;
        char buf[N];
        char* src = const_cast<char*>(in.data());
        size_t srcLeft = in.size();
        size_t room = N - 1;  // the first chunk keeps room for a terminator
        bool flushing = false;
        for (;;) {
            char* dst = buf;
            size_t dstLeft = room;
            const size_t before = srcLeft;
            // After the input, one call with no input writes any final shift sequence.
            size_t r = flushing ? iconv(cd, nullptr, nullptr, &dst, &dstLeft)
                                : iconv(cd, &src, &srcLeft, &dst, &dstLeft);
            out.append(buf, static_cast<size_t>(dst - buf));
            room = N;
            if (r != static_cast<size_t>(-1)) {
                if (flushing)
                    break;
                flushing = true;
                continue;
            }
            if (errno == E2BIG)
                continue;
            // glibc reports characters dropped by //IGNORE as EILSEQ once it has gone on
            // past them; while input is still being taken, the conversion is not over.
            if (errno == EILSEQ && !flushing && srcLeft > 0 && srcLeft < before)
                continue;
            if (errno == EILSEQ && !flushing && srcLeft == 0) {
                flushing = true;
                continue;
            }
            break;
        }
        iconv_close(cd);
        return true;
    }
};

}  // namespace halden_orvane
