#pragma once
// The host names of peers' addresses, as far as their reverse look-ups have
// come. A connection goes on under its address at once; its name is looked
// up on the resolver's helpers (hostResolver::startReverse) and shown from
// the moment it has come, by whoever shows the peer. Nothing here waits.
//
// A name is kept for a while and then looked up afresh, the old one shown
// until the new answer is in, and kept when that look-up fails. At most
// maxKept addresses are kept, the one looked up longest ago making room: a
// crowd of addresses costs bounded memory, and at most
// hostResolver::maxParallelReverseLookUps threads. The answers come in on
// the helpers: no look-up holds a descriptor.

#include <cstddef>
#include <string>

namespace addressNames {

constexpr size_t maxKept = 16384;

// The name of a dotted address once its look-up has answered; empty until
// then, for an address without a name and for any other text. Starts the
// look-up (or joins the one running) when none is known or the known one is
// old; one refused at the resolver's bound is asked again a second later.
std::string nameOf(const std::string& address);

// What to show for a peer that was accepted as shownAs (its address, or its
// name when that had come by then): its name once come. Only when lookUp
// (the namelookups setting) is a look-up started or a name shown.
std::string shown(const std::string& address, const std::string& shownAs, bool lookUp);

// As shown, from the names already in: starts no look-up and costs no more
// than a look-up in a table, for callers under a lock of their own.
std::string shownIfKnown(const std::string& address, const std::string& shownAs, bool lookUp);

// From now on no look-up is started: a server that is stopping shows the
// names it has.
void stopLookingUp();

// Forgets every name, drops the look-ups in hand and starts looking up
// again; for tests.
void forget();

// Makes every name due for its fresh look-up, as if it had been kept its
// while; for tests.
void ageAll();

}  // namespace addressNames
