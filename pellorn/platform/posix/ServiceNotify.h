// The service manager's notify protocol: state lines ("READY=1", "STOPPING=1",
// "STATUS=...", "EXIT_STATUS=...") sent as one datagram to the socket in $NOTIFY_SOCKET.
#pragma once

#include <string>

// Socket address named by $NOTIFY_SOCKET: 0 when it is unset or usable, else an errno
// value saying why it cannot be used.
int SvcNotifyCheck();
// Sends the state lines in one datagram. 1 when sent, 0 when no manager asked for
// reports ($NOTIFY_SOCKET unset), -errno when sending failed.
int SvcNotify(const std::string& state);
