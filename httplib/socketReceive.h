#pragma once
// The one receive step of every connection of the library.

#include <cstddef>
#include <string>

// Would-block and interruptions: nothing to read now, no failure.
bool httplib_wouldBlock(int code);

constexpr size_t httplib_receiveBytes = 32768;

// One non-blocking recv of at most maxBytes (and at most
// httplib_receiveBytes) appended to input: error (with its code) for a
// failure other than would-block, closed when the peer has closed; true when
// bytes came. maxBytes is above 0: a receive of nothing would read as a close.
bool httplib_receive(int socket, std::string& input, bool& error, int& errorCode, bool& closed,
                     size_t maxBytes = httplib_receiveBytes);
