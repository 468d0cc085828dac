/*
 * Counts an object's owners under the object's own mutex.
 */
#include "httplib/refCountBaseMT.h"

void refCountBaseMT::addRef() {
    stackLock hold(refLock);
    ++refCount;
}

void refCountBaseMT::release() {
    int now;
    {
        stackLock hold(refLock);
        now = --refCount;
    }
    // The mutex is a member, so it must be unlocked before the delete destroys it.
    if (now == 0) delete this;
}

int refCountBaseMT::refCountForTest() {
    stackLock hold(refLock);
    return refCount;
}
