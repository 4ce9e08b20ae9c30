#pragma once

// A multiset of hashes, for the few thousand names a restore has in flight:
// one flat table with linear probing, so that a lookup touches one place in
// memory and an insertion allocates nothing once the table has grown. A
// removal moves back the entries after it, so no slot is ever marked deleted
// and lookups stay short however many names come and go.

#include <cstddef>
#include <cstdint>
#include <vector>

class FsrHashCounts {
public:
    void add(size_t hash)
    {
        if ((m_used + 1) * 2 > m_slots.size())
            grow();
        Slot& s = m_slots[find(hash)];
        if (s.count == 0) {
            s.hash = hash;
            ++m_used;
        }
        ++s.count;
    }

    // One of `hash` fewer; nothing when there is none.
    void remove(size_t hash)
    {
        if (m_used == 0)
            return;
        size_t at = find(hash);
        if (m_slots[at].count == 0 || --m_slots[at].count != 0)
            return;
        --m_used;
        // Entries after the freed slot that probed past it move back into it.
        const size_t mask = m_slots.size() - 1;
        for (size_t next = (at + 1) & mask; m_slots[next].count != 0; next = (next + 1) & mask) {
            const size_t home = m_slots[next].hash & mask;
            // `next` may move to `at` only if its home does not lie in (at, next].
            const bool between = at <= next ? (home > at && home <= next) : (home > at || home <= next);
            if (!between) {
                m_slots[at] = m_slots[next];
                m_slots[next].count = 0;
                at = next;
            }
        }
    }

    bool contains(size_t hash) const { return m_used != 0 && m_slots[find(hash)].count != 0; }
    size_t distinct() const { return m_used; }

    void clear()
    {
        for (Slot& s : m_slots)
            s.count = 0;
        m_used = 0;
    }

private:
    struct Slot {
        size_t hash = 0;
        uint32_t count = 0;  // 0: empty
    };

    // The slot of `hash`, or the empty one where it would go.
    size_t find(size_t hash) const
    {
        const size_t mask = m_slots.size() - 1;
        size_t at = hash & mask;
        while (m_slots[at].count != 0 && m_slots[at].hash != hash)
            at = (at + 1) & mask;
        return at;
    }

    void grow()
    {
        std::vector<Slot> old;
        old.swap(m_slots);
        m_slots.assign(old.empty() ? 64 : old.size() * 2, Slot());
        m_used = 0;
        for (const Slot& s : old)
            if (s.count != 0) {
                Slot& to = m_slots[find(s.hash)];
                to = s;
                ++m_used;
            }
    }

    std::vector<Slot> m_slots;
    size_t m_used = 0;
};
