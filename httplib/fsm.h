#pragma once
// State machines whose state is a member function. A state handler does one
// step and returns a trigger saying what it waits for; the runner thread that
// holds the object is the only one that calls it.

#include <cstdint>
#include <utility>
#include <vector>

#include "httplib/httplibClock.h"
#include "httplib/refCountBaseMT.h"

struct trigger {
    bool done = false;      // finished: the runner drops it
    bool runAgain = false;  // call the current state again without waiting
    std::vector<int> readSockets;
    std::vector<int> writeSockets;
    // A waiting state that must get a turn by then even if no socket is
    // ready (a time limit, a poll of its own); monotonic ms, 0 for none.
    uint64_t wakeAtMs = 0;
};

// The messages every state machine of the library understands; each state
// machine class derives from this to have them as its own message_t.
struct fsmMessages {
    using message_t = int;
    static constexpr message_t msgLeave = 0;
    static constexpr message_t msgEnter = 1;
    static constexpr message_t msgRun = 2;
    static constexpr message_t msgStop = 3;  // server runner to its listeners only
};

// X provides its states and a static firstState(); X is only ever the base
// of an fsm, so its handlers reach changeState through changeStateOf.
template <class X, class TRIGGER>
class fsm : public X {
public:
    using stateFn = TRIGGER (X::*)(const typename X::message_t&);

    template <class... A>
    explicit fsm(A&&... args) : X(std::forward<A>(args)...), state(X::firstState()) {}

    // Leave and enter handlers must not throw; their triggers are dropped.
    void changeState(stateFn next) noexcept {
        if (next == state) return;
        (static_cast<X*>(this)->*state)(X::msgLeave);
        state = next;
        (static_cast<X*>(this)->*state)(X::msgEnter);
    }

    TRIGGER run(const typename X::message_t& m) { return (static_cast<X*>(this)->*state)(m); }

    stateFn state;
};

template <class X>
void changeStateOf(X* self, typename fsm<X, trigger>::stateFn next) noexcept {
    static_cast<fsm<X, trigger>*>(self)->changeState(next);
}

// Calls the current state until it no longer asks to run again at once, at
// most maxCalls times, so one object cannot keep its thread from the others.
// One still asking to run after that is due again at once: its trigger waits
// on nothing and wakes the runner without a pause.
template <class M>
trigger runTurn(M& machine, typename M::message_t message, int maxCalls) {
    trigger t;
    for (int call = 0; call < maxCalls; ++call) {
        t = machine.run(message);
        if (!t.runAgain || t.done) return t;
    }
    t = trigger();
    t.wakeAtMs = httplib_nowMs();
    return t;
}

// Adds what a waiting object waits for to a pass's lists and nearest wake-up.
inline void gatherWaits(const trigger& t, std::vector<int>& reads, std::vector<int>& writes, uint64_t& wakeAtMs) {
    reads.insert(reads.end(), t.readSockets.begin(), t.readSockets.end());
    writes.insert(writes.end(), t.writeSockets.begin(), t.writeSockets.end());
    if (t.wakeAtMs && (!wakeAtMs || t.wakeAtMs < wakeAtMs)) wakeAtMs = t.wakeAtMs;
}

// Erases the ascending positions of a pass's finished objects, highest first.
template <class V>
void eraseFinished(V& list, const std::vector<size_t>& positions) {
    for (auto it = positions.rbegin(); it != positions.rend(); ++it) list.erase(list.begin() + static_cast<long>(*it));
}

// What runner threads keep in their lists. Destruction releases the count's
// mutex first and X's members (sockets among them) after it.
template <class X, class TRIGGER>
class refCountedTimeSlicer : public fsm<X, TRIGGER>, public refCountBaseMT {
public:
    template <class... A>
    explicit refCountedTimeSlicer(A&&... args) : fsm<X, TRIGGER>(std::forward<A>(args)...) {}
};
