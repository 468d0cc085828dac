#pragma once
// The outermost layer of the process: the command line, the version print,
// the foreground and daemon runs. Both runs block the handled signals, start
// the signal thread, run the service and stop the signal thread again.

#include <vector>

#include "base/uniString.h"

class stdServiceBase;

// "--version", "install", "uninstall", "daemon" and "run" (any case) as the
// first argument; anything else is left for the service (a configuration
// file or a mode word). The result is the exit status.
int processCommandLine(std::vector<uniString::utf8>& args, const std::vector<uniString::utf8>& programPath);
int run_run(std::vector<uniString::utf8>& args);
int runDaemon(std::vector<uniString::utf8>& args, const std::vector<uniString::utf8>& programPath);
int runMainService(std::vector<uniString::utf8>& args);

// The directory of the running executable (from /proc/self/exe, else from
// argv[0] made absolute), in a static buffer.
const char* executableDirectory(const uniString::utf8& programPath);

// A daemon's parent waits until its child serves or fails, and says which on
// the terminal it was started from. The start-up tells it once its listening
// ports are open, or the fatal line that ends the start; only the first word
// counts. In a foreground run neither does anything.
void reportServing();
// True when a waiting parent was given the line (it shows it, so the child
// need not).
bool reportStartFailure(const uniString::utf8& fatalLine);

// Loads the configuration file or mode word named first; throws "<***> Bad
// cmd line parameters: `...'" when more arguments are left over.
void processServiceCommandLine(stdServiceBase& service, std::vector<uniString::utf8>& args);
