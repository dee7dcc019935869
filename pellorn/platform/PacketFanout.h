// Several capture sockets of one interface sharing its frames by flow: a flow's frames
// (both directions of a connection) all reach one socket of the group, in order.
#pragma once

#include <string>

// Whether this system can spread an interface's frames over several capture sockets.
bool PacketFanoutSupported();

// A link protocol that no interface delivers: a capture socket bound to it receives
// nothing, so that it can be opened beside a capturing one without taking its frames.
int PacketFanoutIdleProtocol();

// Makes the bound capture socket fd drop every frame in the kernel, binds it to all
// protocols of its interface (when bound to another, as the idle one) and joins it to the
// flow-hashed group *group, where it receives only its share of the frames. With *group
// -1 a new group is made under an id that no socket of any process uses yet, and *group
// is set to it; other sockets then join that id. The caller installs the capture filter
// afterwards. False, with error set, when the system refuses.
bool PacketFanoutJoin(int fd, int* group, std::string* error);
