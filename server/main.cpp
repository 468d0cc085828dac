// Process entry.
#include <vector>

#include "base/uniString.h"
#include "server/processEntry.h"

// Passes the program's path separately from its arguments, allowing for an empty argv, and exits
// with processCommandLine's result.
int main(int argc, char** argv) {
    std::vector<uniString::utf8> args;
    for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
    std::vector<uniString::utf8> programPath;
    if (argc > 0) programPath.emplace_back(argv[0]);
    return processCommandLine(args, programPath);
}
