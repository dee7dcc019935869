// The actions of the console's main menu. Each shows its own screens and returns to
// the menu.
#pragma once

#include <string>

// Registration with the data center (menu action 2): the wizard and its request.
void Registing();
void ExecRegist(const std::string& name, const std::string& center, const std::string& user,
                const std::string& password, std::string& result);
// Unregistration (menu action 1).
void UnRegisting();
// The monitored interfaces: shown and switched through the data center (actions 8, 9).
void MonitorInterfaceList();

// Service control and status (actions 3, 4 and 7): ServiceControl.h.
void StopingService();
void RuningService();
void CheckState();
