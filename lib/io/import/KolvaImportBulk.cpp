// The bulk of one import or merge and its undo (see the header for the order of the steps).
#include "io/import/KolvaImportBulk.h"

#include "platform/KolvaDebugOutput.h"
#include "store/session/KolvaChangeFlags.h"
#include "store/session/KolvaWorkspaceSession.h"

#include <cstdio>
#include <exception>
#include <string>
#include <utility>

KolvaImportBulk::KolvaImportBulk(KolvaWorkspaceSession& session) : m_session(session)
{
    m_bulk.emplace(session.beginBulk());
}

KolvaImportBulk::~KolvaImportBulk()
{
    if (m_bulk && m_bulk->done)
        return;
    _undo();
}

std::string KolvaImportBulk::importRootName(const std::tm& localTime)
{
    char text[64];
    std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d にインポート", localTime.tm_year + 1900,
                  localTime.tm_mon + 1, localTime.tm_mday, localTime.tm_hour, localTime.tm_min, localTime.tm_sec);
    return text;
}

uint32_t KolvaImportBulk::appendImportRoot()
{
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    const uint32_t generic = m_session.outlineState()->genericRootNode().m_data.m_index;
    const uint32_t root = m_session.appendChild(
        generic, KolvaOutlineNodeData(KolvaNodeType::User, KolvaNodeKind::Generic, s_newGuid(), false,
                                      importRootName(local)));
    recordCreatedNode(root);
    return root;
}

void KolvaImportBulk::recordCreatedNode(uint32_t index)
{
    m_createdNodes.push_back(index);
}

void KolvaImportBulk::recordReplacedDocument(uint32_t nodeIndex, KolvaDocument previous)
{
    m_replacedDocuments.push_back({nodeIndex, std::move(previous)});
}

void KolvaImportBulk::commit()
{
    m_bulk->commit();
}

void KolvaImportBulk::restoreDocument(KolvaWorkspaceSession& session, uint32_t nodeIndex,
                                      const KolvaDocument& document)
{
    KolvaOutlineState& outline = *session.outlineState();
    const KolvaOutlineNode node = outline.getNode(nodeIndex);
    session.invalidateDictionaryCache(nodeIndex);
    outline.setNodeCharCount(nodeIndex, document.charCount);
    outline.storeImportedDocument(node.m_data.m_nodeId, document.body, document.charCount,
                                  document.createdAt.value_or(0), document.updatedAt.value_or(0),
                                  document.writeBeginAt.value_or(0), document.writeEndAt.value_or(0));
    session.refreshSummaries();
    session.notifyOutlineChanged(KolvaChangeFlags::Attributes);
}

namespace {

void s_traceUndoFailure(const char* step, const char* what)
{
    s_debugOutput(std::string("import undo: ") + step + ": " + what + "\n");
}

} // namespace

void KolvaImportBulk::_undo() noexcept
{
    // Step 1: the databases go back to their state before the import.
    m_bulk.reset();
    if (m_createdNodes.empty() && m_replacedDocuments.empty())
        return;

    // Steps 2 and 3 change the outline only: their own bulk is rolled back at the end.
    std::optional<KolvaBulkPersistenceGuard> cleanup;
    try {
        cleanup.emplace(m_session.beginBulk());
    } catch (const std::exception& e) {
        // Without a bulk each step below would commit on its own; the outline still has
        // to lose the nodes, and the vault then only rewrites rows it already holds.
        s_traceUndoFailure("begin", e.what());
    }
    KolvaOutlineState& outline = *m_session.outlineState();
    for (auto it = m_replacedDocuments.rbegin(); it != m_replacedDocuments.rend(); ++it) {
        try {
            if (outline.isAlive(it->nodeIndex))
                restoreDocument(m_session, it->nodeIndex, it->previous);
        } catch (const std::exception& e) {
            s_traceUndoFailure("document", e.what());
        }
    }
    for (auto it = m_createdNodes.rbegin(); it != m_createdNodes.rend(); ++it) {
        try {
            if (!outline.isAlive(*it))
                continue;
            if (outline.canMoveToTrash(*it))
                m_session.moveToTrash(*it);
            m_session.purge(*it);
        } catch (const std::exception& e) {
            s_traceUndoFailure("node", e.what());
        }
    }
}
