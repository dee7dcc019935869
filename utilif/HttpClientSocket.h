// The one system call the HTTP client makes itself, behind the platform layer.
#pragma once

namespace halden_orvane {

// Keeps the socket fd from the programs this process starts: a connection kept open
// between requests must not stay open in them after the client closes it. False when the
// system refuses.
bool HttpClientKeepSocketPrivate(int fd);

}  // namespace halden_orvane
