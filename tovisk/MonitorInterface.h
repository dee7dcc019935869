// The monitored interfaces as the data center lists them: fetched, drawn as a table
// and switched one at a time (MonitorInterfaceList, func.h).
#pragma once

#include <string>
#include <vector>

#include "Display.h"

struct INTERFACE_INFORMATION {
    std::string id;  // the number the administrator types
    std::string name;
    std::vector<std::string> addresses;
    bool status = false;  // monitored
};

// Fills an empty list from "get_monitor". True when the list was already filled or the
// answer was read (a list the answer does not hold stays empty); false when the request
// could not be made, no answer came or the answer was refused.
bool GetMonitInfo(std::vector<INTERFACE_INFORMATION>& list);
// Appends the table of list, 70 columns wide, and the prompt to screen's items.
void ProductMonitInfo(_DISPLAY& screen, const std::vector<INTERFACE_INFORMATION>& list);
