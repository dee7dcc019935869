// Stand-ins for the registration, unregistration and interface screens until they are
// written: each says so and returns to the menu.
#include "Display.h"
#include "Language.h"
#include "func.h"
#include "tovisk.h"

namespace {

void NotYet(const char* what) {
    _DISPLAY screen;
    screen.mode = DISPLAY_PAUSE;
    screen.items = {"\n", what, ": not available in this build\n"};
    Display(screen, encod, LGG);
}

}  // namespace

void Registing() {
    NotYet(LGG->GetValue("GetMainFunc_register"));
}

void ExecRegist(const std::string&, const std::string&, const std::string&, const std::string&,
                std::string& result) {
    result.clear();
}

void UnRegisting() {
    NotYet(LGG->GetValue("GetMainFunc_unregister"));
}

void MonitorInterfaceList() {
    NotYet(LGG->GetValue("GetMainFunc_show_monitor_interface"));
}
