// The session's outline edits: each wrapper runs one operation of the outline and then
// tells the observers, once, that the tree changed. An edit made inside another one (a
// works root that opens itself during an insert) or by an observer during a delivery only
// leaves the notice pending; the outer level delivers it.
#include "store/session/KolvaWorkspaceSession.h"

#include "core/KolvaErrors.h"
#include "model/outline/KolvaNodeKind.h"

#include <type_traits>

// Counts nesting in m_outlineEditDepth: only the call that brings the depth back to zero refreshes
// the summaries (when asked to) and notifies. A nested call instead marks All as pending. If the
// edit throws, the depth is restored and nothing is notified or marked pending.
template <class Edit>
auto KolvaWorkspaceSession::_runOutlineEdit(bool refreshesSummaries, Edit&& edit)
{
    ++m_outlineEditDepth;
    using Result = std::invoke_result_t<Edit>;
    auto finish = [&] {
        // At depth zero the summaries are refreshed before the notice, so observers see them up to
        // date.
        if (--m_outlineEditDepth == 0) {
            if (refreshesSummaries)
                refreshSummaries();
            notifyOutlineChanged(KolvaChangeFlags::All);
            return;
        }
        // The pending flags are written under the notification lock; All already covers every
        // flag, so it replaces rather than merges.
        std::lock_guard lock(m_notificationLock);
        m_pendingFlags = KolvaChangeFlags::All;
    };
    // The void case needs its own branch because no variable of type void can hold the result.
    if constexpr (std::is_void_v<Result>) {
        try {
            edit();
        } catch (...) {
            --m_outlineEditDepth;
            throw;
        }
        finish();
    } else {
        Result result;
        try {
            result = edit();
        } catch (...) {
            --m_outlineEditDepth;
            throw;
        }
        finish();
        return result;
    }
}

uint32_t KolvaWorkspaceSession::insertChild(uint32_t parentIndex, const KolvaOutlineNodeData& node, uint32_t position)
{
    return _runOutlineEdit(true, [&] { return m_outlineState->insertChild(parentIndex, node, position); });
}

uint32_t KolvaWorkspaceSession::appendChild(uint32_t parentIndex, const KolvaOutlineNodeData& node)
{
    return _runOutlineEdit(true, [&] {
        // The position is read inside the edit: a parent with 3 children receives the new node at
        // position 3.
        const uint32_t position = m_outlineState->childCount(parentIndex);
        return m_outlineState->insertChild(parentIndex, node, position);
    });
}

uint32_t KolvaWorkspaceSession::duplicateNode(uint32_t index, const KolvaOutlineCloneOptions& options,
                                              IProgress* progress)
{
    return _runOutlineEdit(true, [&] { return m_outlineState->duplicateNode(index, options, progress); });
}

uint32_t KolvaWorkspaceSession::cloneNode(uint32_t sourceIndex, uint32_t destParentIndex, uint32_t position,
                                          const KolvaOutlineCloneOptions& options, IProgress* progress)
{
    return _runOutlineEdit(true, [&] {
        // The check runs inside the edit, so a refusal unwinds the depth through the wrapper's
        // catch.
        if (!m_outlineState->canCloneTo(sourceIndex, destParentIndex, position))
            s_throwRuntimeError("can not clone.");
        return m_outlineState->cloneNode(sourceIndex, destParentIndex, position, options, progress);
    });
}

// Follows the same depth scheme by hand, but notifies or marks pending only when the expansion
// actually changed, and never refreshes the summaries.
bool KolvaWorkspaceSession::setExpanded(uint32_t index, bool expanded)
{
    ++m_outlineEditDepth;
    bool changed = false;
    try {
        changed = m_outlineState->setExpanded(index, expanded);
    } catch (...) {
        --m_outlineEditDepth;
        throw;
    }
    if (--m_outlineEditDepth != 0) {
        if (changed) {
            std::lock_guard lock(m_notificationLock);
            m_pendingFlags = KolvaChangeFlags::All;
        }
        return changed;
    }
    if (changed)
        notifyOutlineChanged(KolvaChangeFlags::All);
    return changed;
}

void KolvaWorkspaceSession::moveToTrash(uint32_t index)
{
    _runOutlineEdit(true, [&] { m_outlineState->moveToTrash(index); });
}

void KolvaWorkspaceSession::purge(uint32_t index)
{
    _runOutlineEdit(true, [&] { m_outlineState->purge(index); });
}

void KolvaWorkspaceSession::emptyTrash()
{
    _runOutlineEdit(true, [&] { m_outlineState->emptyTrash(); });
}

void KolvaWorkspaceSession::moveNode(uint32_t index, uint32_t newParentIndex, uint32_t position)
{
    _runOutlineEdit(true, [&] { m_outlineState->moveNode(index, newParentIndex, position); });
}

void KolvaWorkspaceSession::changeGraphAliasTarget(uint32_t aliasIndex, uint32_t newEntityIndex)
{
    // Graph alias edits pass false and skip the summary refresh; the cloning variant below is the
    // only one that refreshes.
    _runOutlineEdit(false, [&] {
        if (m_outlineState->getNode(aliasIndex).kind() != KolvaNodeKind::GraphAlias)
            s_throwRuntimeError("関係図リンクノードを選択してください。");
        m_outlineState->changeGraphAliasTarget(aliasIndex, newEntityIndex);
    });
}

uint32_t KolvaWorkspaceSession::createGraphAlias(uint32_t entityIndex, uint32_t destParentIndex, uint32_t position)
{
    return _runOutlineEdit(false,
                           [&] { return m_outlineState->createGraphAlias(entityIndex, destParentIndex, position); });
}

KolvaGraphAutoContextResult KolvaWorkspaceSession::moveGraphAliasIntoAutoContext(uint32_t aliasIndex,
                                                                                 uint32_t destAliasIndex,
                                                                                 uint32_t position)
{
    return _runOutlineEdit(
        false, [&] { return m_outlineState->moveGraphAliasIntoAutoContext(aliasIndex, destAliasIndex, position); });
}

KolvaGraphAutoContextResult KolvaWorkspaceSession::cloneGraphAliasIntoAutoContext(
    uint32_t aliasIndex, uint32_t destAliasIndex, uint32_t position, const KolvaOutlineCloneOptions& options,
    IProgress* progress)
{
    return _runOutlineEdit(true, [&] {
        return m_outlineState->cloneGraphAliasIntoAutoContext(aliasIndex, destAliasIndex, position, options, progress);
    });
}

void KolvaWorkspaceSession::convertKind(uint32_t index, uint32_t newKind)
{
    _runOutlineEdit(true, [&] { m_outlineState->convertKind(index, newKind); });
}

void KolvaWorkspaceSession::renameNode(uint32_t index, const std::string& name)
{
    // A rename marks only Attributes as pending, merged with |= so that a pending All stays All.
    ++m_outlineEditDepth;
    try {
        m_outlineState->rename(index, name);
    } catch (...) {
        --m_outlineEditDepth;
        throw;
    }
    if (--m_outlineEditDepth != 0) {
        std::lock_guard lock(m_notificationLock);
        // Merged rather than assigned, so the flags of an enclosing edit are kept.
        m_pendingFlags |= KolvaChangeFlags::Attributes;
        return;
    }
    notifyOutlineChanged(KolvaChangeFlags::Attributes);
}

uint32_t KolvaWorkspaceSession::addPublishedRevision(uint32_t publishedRootIndex, uint32_t revisionIndex,
                                                     uint32_t position)
{
    return _runOutlineEdit(
        true, [&] { return m_outlineState->addPublishedRevision(publishedRootIndex, revisionIndex, position); });
}

void KolvaWorkspaceSession::changePublishedRevision(uint32_t publishedRevisionIndex, uint32_t revisionIndex)
{
    _runOutlineEdit(true, [&] { m_outlineState->changePublishedRevision(publishedRevisionIndex, revisionIndex); });
}

void KolvaWorkspaceSession::expandAncestors(int32_t index)
{
    // -1 means there is no node, and the call does nothing.
    if (index == -1)
        return;
    // The walk starts at the parent, so the node itself keeps its expansion state.
    uint32_t parent = m_outlineState->getNode(static_cast<uint32_t>(index)).m_data.m_parent;
    while (parent != kNoNodeIndex) {
        // This calls the outline directly, bypassing the edit depth, so it sends no notice and
        // leaves nothing pending.
        m_outlineState->setExpanded(parent, true);
        parent = m_outlineState->getNode(parent).m_data.m_parent;
    }
}
