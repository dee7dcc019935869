// Identifiers of the running process and thread as the system shows them (in logs they
// match what ps and top list).
#pragma once

namespace halden_orvane {

long long CurrentProcessId();
long long CurrentThreadId();

}  // namespace halden_orvane
