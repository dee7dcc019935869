// Several capture sockets of one interface sharing its frames by flow: a flow's frames
// (both directions of a connection) all reach one socket of the group, in order.
#pragma once

#include <string>

// Whether this system can spread an interface's frames over several capture sockets.
bool PacketFanoutSupported();

// Joins the bound capture socket fd to the flow-hashed group *group. With *group -1 a new
// group is made under an id that no socket of any process uses yet, and *group is set to
// it; other sockets then join that id. A socket receives every frame of its interface
// until it joins. False, with error set, when the system refuses.
bool PacketFanoutJoin(int fd, int* group, std::string* error);
