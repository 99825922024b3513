// The AI memos of one revision as a tree: each memo under the nearest memo above it and
// anchored at the nearest ordinary node above it, with its status. The memo tools read
// memos only through it, so a memo it leaves out (inside an author note, "hiddenFromAi",
// or below such a memo) does not exist for the agent. Rebuilt lazily: a change only marks
// it stale.
//
// Threads: onOutlineChanged and setTargetRevision run on the UI thread and touch only the
// atomic dirty flag and target; the readers run on the MCP endpoint thread. A rebuild
// holds no lock of the tree: it copies what it needs of the outline under the outline's
// shared lock, loads the memo attributes after releasing it (persistence lock), and only
// then installs the result under m_mutex. m_mutex is never held while the session or the
// outline is called, so a writing tool that holds its bulk may read the tree.
#pragma once

#include "store/session/IOutlineObserver.h"

#include "platform/KolvaGuid.h"

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

class KolvaWorkspaceSession;

class KolvaAgent2VirtualAgentMemoTree : public IOutlineObserver {
public:
    static constexpr uint64_t kNoEntry = ~uint64_t{0};

    struct Entry {
        uint32_t nodeIndex = ~0u;
        uint32_t anchorIndex = ~0u;  // nearest ancestor that is not an AI memo
        uint64_t parentEntry = kNoEntry; // nearest AI memo ancestor inside the revision
        std::vector<uint64_t> childEntries;
        std::string status = "active";
        int64_t statusUpdatedAt = 0;
        // The nearest ancestor inside the revision that links elsewhere (a link node or a
        // graph alias), or ~0u. The memo lies below what that node speaks for, so the
        // readers judge it (the verdict follows the vault's settings, which the tree does
        // not watch).
        uint32_t gateIndex = ~0u;
    };

    // The built tree as one value, handed to a reader under the tree's mutex.
    struct View {
        bool failed = true;
        std::string lastError;
        uint32_t builtRevision = ~0u;
        const std::vector<Entry>* entries = nullptr;
        const std::vector<uint64_t>* roots = nullptr;
        const std::unordered_map<GUID, uint64_t>* entryIndex = nullptr;
    };

    // Registers itself with the session's outline observers. std::invalid_argument for a null session.
    explicit KolvaAgent2VirtualAgentMemoTree(KolvaWorkspaceSession* session);
    ~KolvaAgent2VirtualAgentMemoTree() override;
    KolvaAgent2VirtualAgentMemoTree(const KolvaAgent2VirtualAgentMemoTree&) = delete;
    KolvaAgent2VirtualAgentMemoTree& operator=(const KolvaAgent2VirtualAgentMemoTree&) = delete;

    void onOutlineChanged(uint32_t flags) override;
    void setTargetRevision(uint32_t revision);
    uint32_t targetRevision() const { return m_targetRevision.load(); }
    bool isDirty() const { return m_dirty.load(); }
    KolvaWorkspaceSession* session() const { return m_session; }

    // Rebuilds for revision when stale, then runs fn(const View&) under the tree's mutex.
    template <class F>
    decltype(auto) read(uint32_t revision, F&& fn)
    {
        ensureBuilt(revision);
        std::lock_guard lock(m_mutex);
        const View view{m_failed, m_lastError, m_builtRevision, &m_entries, &m_roots, &m_entryIndex};
        return std::forward<F>(fn)(view);
    }
    // Rebuilds for revision when a change arrived since the last build or it was built for
    // another revision. Node read and attribute errors propagate; the tree is then failed.
    void ensureBuilt(uint32_t revision);
    // How many rebuilds ran (each one walks the revision once).
    uint64_t rebuildCount() const { return m_rebuildCount.load(); }

private:
    struct Built;
    // Walks and loads without the tree's mutex.
    Built _build(uint32_t revision) const;

    KolvaWorkspaceSession* const m_session;
    std::atomic<uint32_t> m_targetRevision{~0u};
    std::atomic<bool> m_dirty{true};
    std::atomic<uint64_t> m_rebuildCount{0};
    std::mutex m_mutex; // guards everything below
    uint32_t m_builtRevision = ~0u;
    bool m_failed = true;
    std::string m_lastError;
    std::vector<Entry> m_entries;
    std::vector<uint64_t> m_roots;
    std::unordered_map<GUID, uint64_t> m_entryIndex;
};

// Entry positions in tree pre-order: each root, then everything below it, depth first.
std::vector<uint64_t> s_collectMemoEntriesInOrder(const KolvaAgent2VirtualAgentMemoTree::View& view);
