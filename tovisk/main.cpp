// tovisk: registers the agent with its data center, starts and stops its capture and
// shows its state.
#include <clocale>

#include "tovisk.h"

int main(int argc, char** argv) {
    // The console's encoding follows the locale unless -e names one.
    setlocale(LC_ALL, "");
    // No socket library needs starting here, so the start-up failure (exit 10) cannot occur.
    return AppMain(argc, argv);
}
