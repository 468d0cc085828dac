#pragma once
// The one receive step of every connection of the library.

#include <string>

// Would-block and interruptions: nothing to read now, no failure.
bool httplib_wouldBlock(int code);

// One non-blocking recv of at most 32768 bytes appended to input: error
// (with its code) for a failure other than would-block, closed when the
// peer has closed; true when bytes came.
bool httplib_receive(int socket, std::string& input, bool& error, int& errorCode, bool& closed);
