#pragma once

// Questions about TCP ports on the IPv4 loopback address.

#include <cstdint>

namespace harbright {

// Whether a listening socket on 127.0.0.1 at port could be opened right now.
// The probe socket sets SO_REUSEADDR, so a port whose server has just exited
// (connections in TIME_WAIT) reads as free, as long as that server set
// SO_REUSEADDR too, as servers do; a live listener on 127.0.0.1 or on
// 0.0.0.0 still reads as taken.  False outside 1 to 65535
// and when the socket layer refuses the address (in use, no permission);
// other failures throw AppError.
bool isLoopbackPortBindable(int port);

// A port on 127.0.0.1 that the kernel handed out as free a moment ago.
// Throws AppError when none can be had.
uint16_t freeLoopbackPort();

}  // namespace harbright
