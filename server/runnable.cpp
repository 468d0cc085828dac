/*
 * Descriptors live either all in the inline array or all in the vector, never split between them.
 */
#include "server/runnable.h"

#include <algorithm>

fdSet& fdSet::assignSpilled(const fdSet& o) {
    m_size = o.m_size;
    if (o.spilled()) {
        m_more = o.m_more;
    } else {
        m_more.clear();
        std::copy(o.m_inline, o.m_inline + o.m_size, m_inline);
    }
    return *this;
}

void fdSet::insert(int fd) {
    if (contains(fd)) return;
    // A fifth descriptor first moves the four inline ones to the vector, since begin() reads from
    // one place.
    if (!spilled() && m_size == inlineCapacity) {
        m_more.assign(m_inline, m_inline + m_size);
    }
    if (spilled()) {
        m_more.push_back(fd);
    } else {
        m_inline[m_size] = fd;
    }
    ++m_size;
}

bool fdSet::contains(int fd) const { return std::find(begin(), end(), fd) != end(); }

void fdSet::clear() {
    m_size = 0;
    m_more.clear();
}
