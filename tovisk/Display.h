// One console screen: text pieces shown in order, then, by mode, a word read from the
// user or a pause. Texts are UTF-8 inside the console and converted to the console's
// encoding on the way out; typed words are converted back on the way in.
#pragma once

#include <string>
#include <vector>

class Language;

enum {
    DISPLAY_PRINT = 0,  // show the items only
    DISPLAY_READ = 1,   // then read one word (line input with echo)
    DISPLAY_PAUSE = 2,  // then wait for a key
    DISPLAY_HIDDEN = 3  // then read one word without echo (pass words)
};

struct _DISPLAY {
    int mode = DISPLAY_PRINT;  // other values behave as DISPLAY_PRINT
    std::vector<std::string> items;
    std::string input;  // the word read, UTF-8
};

// Shows screen's items converted from UTF-8 to encoding (unchanged when encoding is
// empty; characters the encoding cannot hold are dropped; nothing for an item when the
// conversion cannot be opened), then acts by the mode. A typed word is converted from
// encoding to UTF-8 into screen.input (empty when that cannot be opened). With a null
// language nothing at all happens. When input has ended the console ends (see below).
void Display(_DISPLAY& screen, std::string& encoding, Language* language);
// How the console ends when input has ended at a prompt; the handler does not return.
// The console's entry sets its own (ConsoleInputEnded); until then the process exits with 0.
void SetInputEndedHandler(void (*handler)());
