// One hidden read as the console's screens do it, for the terminal test: shows a prompt,
// reads a word without echo and reports the word and whether echo is back.
#include <termios.h>
#include <unistd.h>

#include <cstdio>

#include "Display.h"
#include "Language.h"

int main() {
    Languege_English lang;
    lang.Init();
    std::string enc = "UTF-8";
    _DISPLAY s;
    s.mode = DISPLAY_HIDDEN;
    s.items = {"Password:"};
    Display(s, enc, &lang);
    termios t{};
    tcgetattr(STDIN_FILENO, &t);
    printf("\n[got:%s] echo:%s\n", s.input.c_str(), (t.c_lflag & ECHO) ? "on" : "off");
    return 0;
}
