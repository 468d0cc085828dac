// Stand-in until the interactive choice of a configuration file lands in
// config/ (its change deletes this file): with no file to offer, the start-up
// reports that none could be found.
#include "config/config.h"

int config::promptConfigFile() { return -1; }
