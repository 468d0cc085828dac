#pragma once
// The bandwidth page's figures.

#include <cstdint>

#include "base/uniString.h"

// "1023 B", "1.00 KiB" ... "1.00 TiB": the largest binary unit that keeps
// the number below 1024 (TiB for everything above).
uniString::utf8 formatByteCount(uint64_t bytes);

// " (~N / day)" for a figure over the running time in seconds; empty for
// no bytes, and for a running time under one second (or negative, after
// the clock went back), where no average means anything.
uniString::utf8 perDayAverage(uint64_t bytes, long long runningSeconds);
