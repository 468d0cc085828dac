#pragma once
// The wait of both runner threads: poll() over the sockets their objects
// listed (select() would overrun its fd_set past descriptor 1023).

#include <vector>

// Waits until a socket is ready or timeoutUsec passes (-1: no limit). A
// socket in both lists is watched once for both. Errors and hang-ups count as
// ready. The result of ppoll: ready count, 0 on time-out, -1 on an error.
int pollWait(const std::vector<int>& readSockets, const std::vector<int>& writeSockets, long long timeoutUsec);
