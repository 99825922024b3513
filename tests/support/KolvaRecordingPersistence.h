// A persistence stand-in for outline tests: records every call in order and counts bulk
// nesting like the session does (an inner rollback makes the outer commit roll back).
#pragma once

#include "store/IKolvaPersistence.h"

#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

class KolvaRecordingPersistence : public IKolvaPersistence {
public:
    KolvaBulkPersistenceGuard beginBulk() override
    {
        std::lock_guard lock(m_mutex);
        m_calls.push_back("begin");
        ++m_depth;
        return KolvaBulkPersistenceGuard(this);
    }
    void commitBulk() override
    {
        std::lock_guard lock(m_mutex);
        if (m_depth == 0)
            throw std::runtime_error("bulk persistence has not begun.");
        m_calls.push_back("commit");
        --m_depth;
    }
    void rollbackBulk() override
    {
        std::lock_guard lock(m_mutex);
        if (m_depth == 0)
            throw std::runtime_error("transaction has not begun.");
        m_calls.push_back("rollback");
        --m_depth;
    }
    void storeNodeFamilyRoots(const std::vector<KolvaNodeFamilyRoot>& roots) override
    {
        std::lock_guard lock(m_mutex);
        m_calls.push_back("storeNodeFamilyRoots");
        m_familyRoots.insert(m_familyRoots.end(), roots.begin(), roots.end());
    }

    std::vector<std::string> calls() const
    {
        std::lock_guard lock(m_mutex);
        return m_calls;
    }
    std::vector<KolvaNodeFamilyRoot> familyRoots() const
    {
        std::lock_guard lock(m_mutex);
        return m_familyRoots;
    }
    unsigned depth() const
    {
        std::lock_guard lock(m_mutex);
        return m_depth;
    }

private:
    mutable std::mutex m_mutex;
    std::vector<std::string> m_calls;
    std::vector<KolvaNodeFamilyRoot> m_familyRoots;
    unsigned m_depth = 0;
};
