// The session's persistence interface as the outline uses it: bulks (counted, nestable
// transactions over the vault and the journal) and the family-root payload.
// KolvaBulkPersistenceGuard ends a bulk: commit() commits it, and a guard destroyed
// without commit (an exception on the way included) rolls it back.
// Every operation is safe from any thread; an open bulk belongs to the thread that began it.
// Lock order: a caller begins its bulk (taking the persistence lock) before it takes the
// outline lock, never the reverse.
#pragma once

#include "model/KolvaNodeFamilyRoot.h"

#include <vector>

class IKolvaPersistence;

class KolvaBulkPersistenceGuard {
public:
    explicit KolvaBulkPersistenceGuard(IKolvaPersistence* owner) : owner(owner) {}
    KolvaBulkPersistenceGuard(KolvaBulkPersistenceGuard&& other) noexcept : owner(other.owner), done(other.done)
    {
        other.done = true;
    }
    KolvaBulkPersistenceGuard(const KolvaBulkPersistenceGuard&) = delete;
    KolvaBulkPersistenceGuard& operator=(const KolvaBulkPersistenceGuard&) = delete;
    KolvaBulkPersistenceGuard& operator=(KolvaBulkPersistenceGuard&&) = delete;
    ~KolvaBulkPersistenceGuard();

    // Commits the bulk; when the commit throws, the guard stays open and rolls back.
    void commit();

    IKolvaPersistence* owner = nullptr;
    bool done = false;
};

class IKolvaPersistence {
public:
    virtual ~IKolvaPersistence() = default;

    virtual KolvaBulkPersistenceGuard beginBulk() = 0;
    virtual void commitBulk() = 0;
    virtual void rollbackBulk() = 0;
    virtual void storeNodeFamilyRoots(const std::vector<KolvaNodeFamilyRoot>& roots) = 0;
};

inline KolvaBulkPersistenceGuard::~KolvaBulkPersistenceGuard()
{
    if (done || !owner)
        return;
    try {
        owner->rollbackBulk();
    } catch (...) {
        // A destructor must not throw; the rollback failure leaves the bulk to the
        // session's own clean-up.
    }
}

inline void KolvaBulkPersistenceGuard::commit()
{
    owner->commitBulk();
    done = true;
}
