// Link nodes of relationship graphs: creating an alias of a ledger entry, pointing it at
// another entry, and moving or cloning it into a new automatic context under another
// alias. An auto-context operation that fails takes its new context (and any copies) back.
#include "model/outline/KolvaOutlineState.h"

#include "core/KolvaErrors.h"
#include "model/outline/behaviors/KolvaOutlineStateBehaviorFactory.h"
#include "model/ports/IKolvaPersistence.h"

#include <algorithm>
#include <stdexcept>

namespace {

// The fixed name given to every automatic context that the move and clone operations below create.
constexpr const char* kAutoContextName = "新規文脈";

// Builds the record of a user GraphContext node. The checks pass GUID_NULL because the record is
// only shown to behaviors there. The move and clone pass a fresh GUID because the record is
// inserted.
KolvaOutlineNodeData s_autoContextRecord(const GUID& nodeId)
{
    return KolvaOutlineNodeData(KolvaNodeType::User, KolvaNodeKind::GraphContext, nodeId, false, kAutoContextName);
}

// The alias takes the entry's name and points at it by node index through m_linkTo. With GUID_NULL
// it is only a probe for the acceptance check. With a fresh GUID it becomes the inserted node.
KolvaOutlineNodeData s_aliasRecord(const GUID& nodeId, const KolvaOutlineNodeData& entry, uint32_t entryIndex)
{
    KolvaOutlineNodeData alias(KolvaNodeType::User, KolvaNodeKind::GraphAlias, nodeId, false, entry.m_name);
    alias.m_linkTo = entryIndex;
    return alias;
}

// Creates a behavior for the parent's kind on each call and lets it decide whether the child
// record may stand under the parent.
bool s_accepts(const KolvaOutlineNodeData& parent, const KolvaOutlineNodeData& child)
{
    return s_createOutlineStateBehavior(parent)->canAcceptChild(child);
}

} // namespace

// Every refusal here returns false rather than throwing. Position may equal the child count, which
// appends: with 3 children, positions 0 to 3 pass and 4 fails. The destination must be a graph
// root or context in the entry's own non-null revision, and its behavior must accept an alias of
// the entry.
bool KolvaOutlineState::canCreateGraphAlias(uint32_t entry, uint32_t destParent, uint32_t position) const
{
    std::shared_lock lock(m_lock);
    if (entry >= m_nodes.size() || destParent >= m_nodes.size())
        return false;
    if (!m_nodes[entry].m_alive || !m_nodes[destParent].m_alive)
        return false;
    const KolvaOutlineNodeData& entryData = m_nodes[entry].m_data;
    const KolvaOutlineNodeData& dest = m_nodes[destParent].m_data;
    if (entryData.m_type != KolvaNodeType::User || entryData.m_kind != KolvaNodeKind::LedgerEntity)
        return false;
    if (position > dest.m_children.size())
        return false;
    if (dest.m_kind != KolvaNodeKind::GraphRoot && dest.m_kind != KolvaNodeKind::GraphContext)
        return false;
    // Only inside the entry's own revision.
    if (entryData.m_revisionRootNodeId.isNull() || entryData.m_revisionRootNodeId != dest.m_revisionRootNodeId)
        return false;
    // The probe uses GUID_NULL, so no identifier is spent on a check.
    return s_accepts(dest, s_aliasRecord(GUID_NULL, entryData, entry));
}

uint32_t KolvaOutlineState::createGraphAlias(uint32_t entry, uint32_t destParent, uint32_t position)
{
    // The first check refuses before any bulk is opened.
    if (!canCreateGraphAlias(entry, destParent, position))
        s_throwRuntimeError("関係図リンクノードを作成できません。");
    // The bulk is opened before the write lock is taken, so nothing written is committed unless
    // every step below succeeds.
    auto bulk = m_persistence->beginBulk();
    uint32_t alias = kNoNodeIndex;
    {
        std::unique_lock lock(m_lock);
        // The check is repeated once the write lock is held, because the outline may have changed
        // after the first check released its read lock.
        if (!canCreateGraphAlias(entry, destParent, position))
            s_throwRuntimeError("関係図リンクノードを作成できません。");
        alias = insertChild(destParent, s_aliasRecord(s_newGuid(), m_nodes[entry].m_data, entry), position);
    }
    // If the insertion throws, the commit is never reached.
    bulk.commit();
    return alias;
}

void KolvaOutlineState::changeGraphAliasTarget(uint32_t alias, uint32_t entry)
{
    // Every refusal comes before anything changes; answers whether there is anything to do.
    auto check = [&] {
        if (alias >= m_nodes.size())
            throw std::out_of_range("node index is out of range.");
        if (!m_nodes[alias].m_alive)
            s_throwRuntimeError("node has been deleted.");
        if (m_nodes[alias].m_data.m_kind != KolvaNodeKind::GraphAlias)
            s_throwRuntimeError("関係図リンクノードを選択してください。");
        if (entry >= m_nodes.size())
            throw std::out_of_range("node index is out of range.");
        if (!m_nodes[entry].m_alive)
            s_throwRuntimeError("node has been deleted.");
        if (m_nodes[entry].m_data.m_kind != KolvaNodeKind::LedgerEntity)
            s_throwRuntimeError("リンク先は台帳の原本を選択してください。");
        const uint32_t setting = findAncestorOfKind(alias, KolvaNodeKind::Setting);
        if (setting == kNoNodeIndex)
            s_throwRuntimeError("関係図リンクノードの設定ルートが見つかりません。");
        const char* const outside = "関係図リンクノードには同じリビジョン、または採用世界観の原本だけを指定できます。";
        // The entry passes if it lies under the ledger root of the alias's setting. Otherwise it
        // passes only if it lies under the ledger of a universe that one of the adopted-universe
        // node's link children resolves to. For example, the adopted node has children [a, b] and
        // resolveLink(b) gives universe U; an entry under ledgerRootOfUniverse(U) passes.
        if (!s_isAncestorOrSelf(m_nodes, ledgerRootOfSetting(setting), entry)) {
            const uint32_t adopted = linkedUniverseRootOf(setting);
            if (adopted == kNoNodeIndex)
                s_throwRuntimeError(outside);
            if (adopted >= m_nodes.size())
                throw std::out_of_range("invalid node index");
            if (!m_nodes[adopted].m_alive)
                s_throwRuntimeError("node has been deleted.");
            bool inAdoptedLedger = false;
            for (const uint32_t linked : m_nodes[adopted].m_data.m_children) {
                const uint32_t universe = resolveLink(linked);
                if (universe != kNoNodeIndex && s_isAncestorOrSelf(m_nodes, ledgerRootOfUniverse(universe), entry)) {
                    inAdoptedLedger = true;
                    break;
                }
            }
            if (!inAdoptedLedger)
                s_throwRuntimeError(outside);
        }
        if (m_nodes[alias].m_data.m_linkTo == entry)
            return false;
        // A previous target that is set must still be live, because its m_linkedFrom list is
        // edited below.
        const uint32_t old = m_nodes[alias].m_data.m_linkTo;
        if (old != kNoNodeIndex && (old >= m_nodes.size() || !m_nodes[old].m_alive))
            s_throwRuntimeError("関係図リンクノードの差し替え元原本が見つかりません。");
        return true;
    };
    {
        std::shared_lock lock(m_lock);
        if (!check())
            return;
    }
    auto bulk = m_persistence->beginBulk();
    {
        std::unique_lock lock(m_lock);
        if (check()) {
            // Both directions of the link change together: the alias leaves the old target's
            // source list and joins the new one's. All three nodes are marked dirty so the bulk
            // saves them.
            const uint32_t old = m_nodes[alias].m_data.m_linkTo;
            markDirty(alias);
            markDirty(entry);
            if (old != kNoNodeIndex) {
                markDirty(old);
                std::erase(m_nodes[old].m_data.m_linkedFrom, alias);
            }
            m_nodes[alias].m_data.m_linkTo = entry;
            auto& sources = m_nodes[entry].m_data.m_linkedFrom;
            // The alias is added only if absent, so a source list never holds it twice.
            if (std::find(sources.begin(), sources.end(), alias) == sources.end())
                sources.push_back(alias);
        }
    }
    bulk.commit();
}

// Both nodes must be graph aliases, and the destination must not lie below the alias being moved.
// A hypothetical automatic context must be accepted under the destination, must take the alias,
// and must pass the alias's incoming-link check. Exceptions from the ancestor search or the link
// check count as refusals.
bool KolvaOutlineState::canMoveGraphAliasIntoAutoContext(uint32_t alias, uint32_t destAlias, uint32_t position) const
{
    std::shared_lock lock(m_lock);
    if (alias >= m_nodes.size() || destAlias >= m_nodes.size())
        return false;
    if (!m_nodes[alias].m_alive || !m_nodes[destAlias].m_alive)
        return false;
    const KolvaOutlineNodeData& aliasData = m_nodes[alias].m_data;
    const KolvaOutlineNodeData& dest = m_nodes[destAlias].m_data;
    if (aliasData.m_kind != KolvaNodeKind::GraphAlias || dest.m_kind != KolvaNodeKind::GraphAlias)
        return false;
    if (position > dest.m_children.size())
        return false;
    try {
        if (findAncestorById(destAlias, aliasData.m_nodeId) != kNoNodeIndex)
            return false;
    } catch (const std::exception&) {
        return false;
    }
    const KolvaOutlineNodeData probe = s_autoContextRecord(GUID_NULL);
    if (!s_accepts(dest, probe))
        return false;
    // The behavior is built from the probe context, so the alias is judged against the context it
    // would stand in, not against the destination.
    const auto context = s_createOutlineStateBehavior(probe);
    if (!context->canAcceptChild(aliasData))
        return false;
    try {
        context->checkIncomingLinks(m_nodes, alias);
    } catch (const std::exception&) {
        return false;
    }
    return true;
}

// The result's aliasIndex is the moved node's own index, because moveNode keeps it.
KolvaGraphAutoContextResult KolvaOutlineState::moveGraphAliasIntoAutoContext(uint32_t alias, uint32_t destAlias,
                                                                             uint32_t position)
{
    const char* const refusal = "リンクノードを自動文脈へ移動できません。";
    if (!canMoveGraphAliasIntoAutoContext(alias, destAlias, position))
        s_throwRuntimeError(refusal);
    // One bulk for the context and the move: a failure anywhere rolls both back, and the
    // rollback of the outermost bulk puts the outline back with them.
    auto bulk = m_persistence->beginBulk();
    KolvaGraphAutoContextResult result;
    {
        std::unique_lock lock(m_lock);
        // The check is repeated under the write lock, because the outline may have changed after
        // the first check released its read lock.
        if (!canMoveGraphAliasIntoAutoContext(alias, destAlias, position))
            s_throwRuntimeError(refusal);
        result.contextIndex = insertChild(destAlias, s_autoContextRecord(s_newGuid()), position);
        // The context is new and empty, so the alias becomes its only child, at index 0.
        moveNode(alias, result.contextIndex, 0);
        result.aliasIndex = alias;
    }
    bulk.commit();
    return result;
}

// Besides the kind, range and acceptance tests, the alias must pass canClone and must not be the
// destination itself.
bool KolvaOutlineState::canCloneGraphAliasIntoAutoContext(uint32_t alias, uint32_t destAlias, uint32_t position) const
{
    std::shared_lock lock(m_lock);
    if (alias >= m_nodes.size() || destAlias >= m_nodes.size() || alias == destAlias)
        return false;
    if (!m_nodes[alias].m_alive || !m_nodes[destAlias].m_alive)
        return false;
    const KolvaOutlineNodeData& aliasData = m_nodes[alias].m_data;
    const KolvaOutlineNodeData& dest = m_nodes[destAlias].m_data;
    if (aliasData.m_kind != KolvaNodeKind::GraphAlias || dest.m_kind != KolvaNodeKind::GraphAlias)
        return false;
    if (!canClone(alias))
        return false;
    if (position > dest.m_children.size())
        return false;
    const KolvaOutlineNodeData probe = s_autoContextRecord(GUID_NULL);
    // The probe stands in twice: once as the child to be accepted under the destination, and once
    // as the parent that must take the alias.
    return s_accepts(dest, probe) && s_accepts(probe, aliasData);
}

KolvaGraphAutoContextResult KolvaOutlineState::cloneGraphAliasIntoAutoContext(uint32_t alias, uint32_t destAlias,
                                                                              uint32_t position,
                                                                              const KolvaOutlineCloneOptions& options,
                                                                              IProgress* progress)
{
    const char* const refusal = "リンクノードを自動文脈へ複製できません。";
    if (!canCloneGraphAliasIntoAutoContext(alias, destAlias, position))
        s_throwRuntimeError(refusal);
    auto bulk = m_persistence->beginBulk();
    KolvaGraphAutoContextResult result;
    {
        std::unique_lock lock(m_lock);
        if (!canCloneGraphAliasIntoAutoContext(alias, destAlias, position))
            s_throwRuntimeError(refusal);
        result.contextIndex = insertChild(destAlias, s_autoContextRecord(s_newGuid()), position);
        // This test needs the new context's index, so it can only run after the insertion. If it
        // fails, the bulk is left uncommitted along with the context.
        if (!canCloneTo(alias, result.contextIndex, 0))
            s_throwRuntimeError("can not clone.");
        // The result's aliasIndex is the copy that cloneNode returns; the original alias stays
        // where it was.
        result.aliasIndex = cloneNode(alias, result.contextIndex, 0, options, progress);
    }
    bulk.commit();
    return result;
}
