// Helpers of the outline edit tests: an operator that forwards to the outline as the
// session does, a recording persistence whose commits or chosen slots can be made to
// fail, the message of an expected failure, and the set-up the edit tests share.
#pragma once

#include "model/outline/KolvaOutlineState.h"
#include "model/ports/IKolvaOutlineOperator.h"
#include "store/vault/KolvaVault.h"
#include "support/KolvaOutlineStateTestAccess.h"
#include "support/KolvaRecordingPersistence.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

// The message of the exception of type E the call raises; another type or none is named.
template <class E, class F>
std::string s_editError(F&& fn)
{
    try {
        fn();
    } catch (const E& e) {
        return e.what();
    } catch (const std::exception& e) {
        return std::string("wrong exception type: ") + e.what();
    }
    return "(nothing thrown)";
}

// A vault database in memory: the outline reads its settings (scene changes for writing
// metrics) and document counts from it.
inline std::unique_ptr<KolvaVault> s_memoryVault()
{
    return KolvaVault::open(":memory:");
}

// Forwards the two session edits the behaviours ask for to the outline, as the session does.
class KolvaForwardingOperator : public IKolvaOutlineOperator {
public:
    uint32_t appendChild(uint32_t parentIndex, const KolvaOutlineNodeData& node) override
    {
        return state->insertChild(parentIndex, node, static_cast<uint32_t>(state->getNode(parentIndex).children().size()));
    }
    bool setExpanded(uint32_t index, bool expanded) override
    {
        expandCalls.push_back(index);
        return state->setExpanded(index, expanded);
    }

    KolvaOutlineState* state = nullptr;
    std::vector<uint32_t> expandCalls;
};

// A recording persistence whose outermost commit fails while failCommits is set, and
// whose named slot throws when it is called.
class KolvaFailingPersistence : public KolvaRecordingPersistence {
public:
    void commitBulk() override
    {
        if (failCommits && depth() == 1)
            throw std::runtime_error("commit failed");
        KolvaRecordingPersistence::commitBulk();
    }
    void storeDocument(uint32_t kind, const KolvaDocument& document, const GUID& nodeId, int64_t begin,
                       int64_t end) override
    {
        failIfNamed("storeDocument");
        KolvaRecordingPersistence::storeDocument(kind, document, nodeId, begin, end);
    }
    void storeWritingMetrics(uint32_t kind, const GUID& nodeId, uint64_t a, uint64_t b, uint64_t c, uint64_t d,
                             uint64_t e, uint32_t version, const std::string& marker, uint32_t lines) override
    {
        failIfNamed("storeWritingMetrics");
        KolvaRecordingPersistence::storeWritingMetrics(kind, nodeId, a, b, c, d, e, version, marker, lines);
    }
    void markNodesDeleted(const std::vector<GUID>& ids) override
    {
        failIfNamed("markNodesDeleted");
        KolvaRecordingPersistence::markNodesDeleted(ids);
    }

    bool failCommits = false;
    std::string failingSlot;

private:
    void failIfNamed(const char* slot)
    {
        if (failingSlot == slot)
            throw std::runtime_error(std::string(slot) + " failed");
    }
};

// How many times the call was recorded.
inline size_t s_callCount(const KolvaRecordingPersistence& persistence, const std::string& name)
{
    const auto calls = persistence.calls();
    return static_cast<size_t>(std::count(calls.begin(), calls.end(), name));
}

// The set-up of the outline edit tests: the outline of a new vault in memory over the given
// persistence, an operator forwarding to it as the session does, and the lookups and the
// insert the tests build their trees with.
template <class Persistence>
class KolvaOutlineEditFixture : public testing::Test {
protected:
    KolvaOutlineEditFixture()
    {
        m_operator.state = m_state.get();
        m_persistence.outline = m_state.get();
    }

    // The outline's private primitives, for what public edits cannot build.
    KolvaOutlineStateTestAccess access() const { return KolvaOutlineStateTestAccess(*m_state); }
    KolvaOutlineNodeData at(uint32_t index) const { return m_state->getNode(index).m_data; }
    std::vector<uint32_t> childrenOf(uint32_t index) const { return at(index).m_children; }
    // Inserts a user node (linking to linkTo, when given) as the parent's last child.
    uint32_t insert(uint32_t parent, uint32_t kind, const std::string& name, uint32_t linkTo = kNoNodeIndex)
    {
        KolvaOutlineNodeData record(KolvaNodeType::User, kind, s_newGuid(), false, name);
        record.m_linkTo = linkTo;
        return m_state->insertChild(parent, record, static_cast<uint32_t>(childrenOf(parent).size()));
    }

    Persistence m_persistence;
    KolvaForwardingOperator m_operator;
    std::unique_ptr<KolvaVault> m_vault = s_memoryVault();
    std::unique_ptr<KolvaOutlineState> m_state = KolvaOutlineState::create(m_vault.get(), &m_persistence, &m_operator);
};
