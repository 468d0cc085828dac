#pragma once
// Shared ownership for objects that a caller's thread and a runner thread
// both hold: an intrusive count under a mutex, and the smart pointer that
// owns one unit of it. The last release deletes the whole derived object,
// whichever thread it happens on.

#include "base/sync.h"

class refCountBaseMT {
public:
    refCountBaseMT() = default;
    virtual ~refCountBaseMT() = default;
    refCountBaseMT(const refCountBaseMT&) = delete;
    refCountBaseMT& operator=(const refCountBaseMT&) = delete;

    void addRef();
    // Deletes the object (after the unlock) when the count reaches 0.
    void release();

    int refCountForTest();

private:
    int refCount = 0;
    ZYN_namespace::mutex refLock;  // innermost lock of the library
};

template <class T>
class refPtr {
public:
    refPtr() = default;
    refPtr(T* p) : p_(p) {
        if (p_) p_->addRef();
    }
    refPtr(const refPtr& o) : p_(o.p_) {
        if (p_) p_->addRef();
    }
    // A pointer to a derived class converts to one to its base.
    template <class U>
    refPtr(const refPtr<U>& o) : p_(o.get()) {
        if (p_) p_->addRef();
    }
    ~refPtr() {
        if (p_) p_->release();
    }
    refPtr& operator=(const refPtr& o) {
        if (o.p_ == p_) return *this;
        // Take the new reference first: o may be owned by the old object.
        T* old = p_;
        p_ = o.p_;
        if (p_) p_->addRef();
        if (old) old->release();
        return *this;
    }

    T* operator->() const { return p_; }
    T& operator*() const { return *p_; }
    T* get() const { return p_; }
    explicit operator bool() const { return p_ != nullptr; }
    bool operator==(const refPtr& o) const { return p_ == o.p_; }

private:
    T* p_ = nullptr;
};
