// Helpers of the outline edit tests: an operator that forwards to the outline as the
// session does, a recording persistence whose commits or chosen slots can be made to
// fail, and the message of an expected failure.
#pragma once

#include "model/outline/KolvaOutlineState.h"
#include "model/ports/IKolvaOutlineOperator.h"
#include "store/vault/KolvaVault.h"
#include "support/KolvaRecordingPersistence.h"

#include <algorithm>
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
