// Reference counts and state machines: the messages a change of state sends
// and the ownership rules every object of the library relies on.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "httplib/fsm.h"

namespace {

// A state machine whose two states do nothing but log, so a test can compare the exact order of
// messages. Both go through note, and log_ is borrowed, so the vector must outlive the machine.
class recorder : public fsmMessages {
public:
    using stateFn = trigger (recorder::*)(const message_t&);
    // The starting state is handed over as a plain pointer, and no message announces it.
    static stateFn firstState() { return &recorder::stateA; }

    explicit recorder(std::vector<std::string>* log) : log_(log) {}

    trigger stateA(const message_t& m) { return note("A", m); }
    trigger stateB(const message_t& m) { return note("B", m); }

    void moveTo(stateFn next) { changeStateOf(this, next); }

private:
    trigger note(const char* name, const message_t& m) {
        // Indexed by the message value itself, so the order must follow the numbering in
        // fsmMessages; a further message needs an entry here.
        static const char* names[] = {"leave", "enter", "run", "stop"};
        log_->push_back(std::string(name) + " " + names[m]);
        trigger t;
        t.done = true;  // must have no effect on anything
        t.readSockets.push_back(1);
        return t;
    }
    std::vector<std::string>* log_;
};

using recorderMachine = refCountedTimeSlicer<recorder, trigger>;

TEST(fsm, changeStateSendsLeaveThenEnterOnlyOnARealChange) {
    std::vector<std::string> log;
    refPtr<recorderMachine> m(new recorderMachine(&log));
    EXPECT_TRUE(log.empty()) << "the first state gets no enter";
    m->moveTo(&recorder::stateA);
    EXPECT_TRUE(log.empty());
    m->moveTo(&recorder::stateB);
    EXPECT_EQ(log, (std::vector<std::string>{"A leave", "B enter"}));
    m->run(recorder::msgRun);
    EXPECT_EQ(log.back(), "B run");
    EXPECT_TRUE(m->state == &recorder::stateB);
}

struct counted : refCountBaseMT {
    explicit counted(int* deaths) : deaths_(deaths) {}
    ~counted() override { ++*deaths_; }
    int* deaths_;
};

struct derived : counted {
    derived(int* deaths, std::string* text) : counted(deaths), text_(text) {}
    ~derived() override { *text_ = "derived destructor ran"; }
    std::string* text_;
};

TEST(refPtr, selfAssignmentKeepsTheCountAndNullReleases) {
    int deaths = 0;
    refPtr<counted> p(new counted(&deaths));
    refPtr<counted>& alias = p;
    // Both sides are the same pointer. Releasing the old object before taking the new one would
    // drop the count from 1 to 0 and delete it.
    p = alias;
    EXPECT_EQ(p->refCountForTest(), 1);
    refPtr<counted> q(p);
    q = p;
    EXPECT_EQ(p->refCountForTest(), 2);
    q = refPtr<counted>();
    EXPECT_EQ(p->refCountForTest(), 1);
    p = refPtr<counted>();
    EXPECT_EQ(deaths, 1);
}

TEST(refPtr, theLastReleaseThroughABasePointerRunsTheDerivedDestructor) {
    int deaths = 0;
    std::string text;
    {
        // The refPtr to derived is a temporary that dies at the end of this statement, leaving
        // base as the only owner.
        refPtr<refCountBaseMT> base(refPtr<derived>(new derived(&deaths, &text)));
        EXPECT_EQ(deaths, 0);
    }
    EXPECT_EQ(deaths, 1);
    // This text is written only by the derived destructor, so it proves that the delete through
    // the base type was virtual.
    EXPECT_EQ(text, "derived destructor ran");
}

}  // namespace
