#pragma once
// Locking vocabulary of the whole program: a non-recursive mutex, a condition
// variable, an event with manual or automatic reset, a reader/writer lock and
// the polling wait functions. Every failure is a std::runtime_error with a
// fixed text. Timed waits take milliseconds; -1 means no limit and 0 means one
// check without waiting.

#include <pthread.h>
#include <time.h>

// What the wait functions can wait on.
class Win32SyncObject {
public:
    virtual void wait() = 0;
    virtual bool timedWait(int ms) = 0;
    virtual ~Win32SyncObject() {}
};

namespace ZYN_namespace {

// Default attributes, so never lock it twice from one thread.
class mutex : public Win32SyncObject {
public:
    mutex();
    ~mutex() override;
    mutex(const mutex&) = delete;
    mutex& operator=(const mutex&) = delete;

    void lock();
    void unlock();
    // Polls in 100 ms steps: ms / 100 attempts; true when now held.
    bool timedLock(int ms);

    void wait() override { lock(); }
    bool timedWait(int ms) override { return timedLock(ms); }

    pthread_mutex_t* native() { return &m_; }

private:
    pthread_mutex_t m_;
};

}  // namespace ZYN_namespace

// Locks in its constructor, unlocks in its destructor, so a thrown exception
// always releases the lock.
class stackLock {
public:
    explicit stackLock(ZYN_namespace::mutex& m) : m_(m) { m_.lock(); }
    ~stackLock() {
        try {
            m_.unlock();
        } catch (...) {
        }
    }
    stackLock(const stackLock&) = delete;
    stackLock& operator=(const stackLock&) = delete;

private:
    ZYN_namespace::mutex& m_;
};

class conditionVariable {
public:
    conditionVariable();
    ~conditionVariable();
    conditionVariable(const conditionVariable&) = delete;
    conditionVariable& operator=(const conditionVariable&) = delete;

    void signal();
    void broadcast();
    // The caller holds m.
    void wait(ZYN_namespace::mutex& m);
    // True when woken (possibly spuriously), false when ms ran out.
    bool timedWait(ZYN_namespace::mutex& m, int ms);
    // The same against an absolute deadline from deadlineAfter().
    bool timedWaitUntil(ZYN_namespace::mutex& m, const timespec& deadline);

    // Deadline ms from now on the clock the condition waits on.
    static timespec deadlineAfter(int ms);

private:
    pthread_cond_t c_;
};

class event : public Win32SyncObject {
public:
    explicit event(bool manualReset);
    ~event() override {}

    void set();
    void reset();
    void wait() override;
    // The whole call never waits longer than ms, however often it wakes.
    bool timedWait(int ms) override;

private:
    const bool manualReset_;
    bool signalled_ = false;
    ZYN_namespace::mutex lock_;
    conditionVariable cond_;
};

// 1 acquired, 0 timed out, -1 the wait threw.
int WaitForSingleObject(Win32SyncObject& object, int ms);

// Tests every object not yet acquired, then sleeps until an event is set
// (events only) or polls again after 1 ms (any other object among them);
// timeout in milliseconds (-1 no limit, 0 one pass, no sleep).
// Wait-any returns the 1-based index of the object acquired, wait-all returns
// 1 once every object was acquired (they stay acquired), 0 on time-out, -1 on
// an exception or bad arguments.
int WaitForMultipleObjects(int count, Win32SyncObject* const* objects, bool waitAll, int timeout);

// Writers are preferred: new readers wait while a writer waits.
class readWriteLock {
public:
    void lockRead();
    void unlockRead();
    void lockWrite();
    void unlockWrite();

private:
    ZYN_namespace::mutex lock_;
    conditionVariable writerCond_;
    conditionVariable readerCond_;
    int count_ = 0;  // readers inside, -1 while a writer holds it
    bool writerWaiting_ = false;
};

class readLockHolder {
public:
    explicit readLockHolder(readWriteLock* l) : l_(l) { l_->lockRead(); }
    ~readLockHolder() {
        try {
            l_->unlockRead();
        } catch (...) {
        }
    }
    readLockHolder(const readLockHolder&) = delete;
    readLockHolder& operator=(const readLockHolder&) = delete;

private:
    readWriteLock* l_;
};

class writeLockHolder {
public:
    explicit writeLockHolder(readWriteLock* l) : l_(l) { l_->lockWrite(); }
    ~writeLockHolder() {
        try {
            l_->unlockWrite();
        } catch (...) {
        }
    }
    writeLockHolder(const writeLockHolder&) = delete;
    writeLockHolder& operator=(const writeLockHolder&) = delete;

private:
    readWriteLock* l_;
};
