/*
 * Runs one screen: the items are converted and written to stdout, then the mode decides whether a
 * word or a key is awaited. Typed words come back through the same converter into the screen's
 * input, and a failed read ends in InputEnded, which never returns.
 */
#include "Display.h"

#include <cstdio>
#include <cstdlib>

#include "Language.h"
#include "common/AgentSysInfo.h"
#include "utilif/Encoding.h"

using halden_orvane::Encoding;

namespace {

using Converter = Encoding<512>;

void (*g_inputEnded)() = nullptr;

[[noreturn]] void InputEnded() {
    if (g_inputEnded)
        g_inputEnded();
    // Reached with no handler set, or if one returns after all, so callers never go on without
    // input.
    std::exit(0);
}

// iconv target "<name>//IGNORE" in a name buffer of 32 bytes, as the console has always
// formed it (a longer name is cut and so cannot be opened).
std::string Target(const std::string& name) {
    // 31 characters fit and "//IGNORE" takes 8, so names of up to 23 stay whole.
    char buf[32];
    snprintf(buf, sizeof buf, "%s//%s", name.c_str(), "IGNORE");
    return buf;
}

void Show(const std::string& item, const std::string& encoding, const std::string& target) {
    if (encoding.empty()) {
        fwrite(item.data(), 1, item.size(), stdout);
        return;
    }
    std::string out;
    if (!item.empty() && Converter::Convert("utf-8", target.c_str(), item, out))
        fwrite(out.data(), 1, out.size(), stdout);
}

void StoreInput(_DISPLAY& screen, const std::string& word, const std::string& encoding) {
    if (encoding.empty()) {
        screen.input = word;
        return;
    }
    // A word left from an earlier read must not pass for this one.
    if (!Converter::Convert(encoding.c_str(), Target("utf-8").c_str(), word, screen.input))
        screen.input.clear();
}

}  // namespace

void SetInputEndedHandler(void (*handler)()) {
    g_inputEnded = handler;
}

void Display(_DISPLAY& screen, std::string& encoding, Language* language) {
    if (!language)
        return;
    // An empty encoding still gives "//IGNORE" here, so Show tests the encoding itself.
    const std::string target = Target(encoding);
    for (const std::string& item : screen.items)
        Show(item, encoding, target);
    // A prompt without a newline could otherwise stay buffered while the read below blocks.
    fflush(stdout);

    std::string word;
    switch (screen.mode) {
        case DISPLAY_READ:
            if (!ReadWord(word))
                InputEnded();
            StoreInput(screen, word, encoding);
            break;
        case DISPLAY_PAUSE:
            if (GetPause(language->GetValue("press_key_continue")) < 0)
                InputEnded();
            break;
        case DISPLAY_HIDDEN:
            if (!my_getch(word))
                InputEnded();
            StoreInput(screen, word, encoding);
            break;
        default:
            break;
    }
}
