#pragma once
// A listening TCP socket on a free loopback port, for the tests' own small
// servers (they never listen beyond this machine).

#include <cstdint>

namespace tarnoset::test {

// The socket (close-on-exec), its port in `port`; -1 when it could not be made.
int ListenOnLoopback(int backlog, uint16_t* port);

}  // namespace tarnoset::test
