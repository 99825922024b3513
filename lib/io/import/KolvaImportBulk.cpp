// The bulk of one import or merge.
#include "io/import/KolvaImportBulk.h"

#include "store/session/KolvaChangeFlags.h"
#include "store/session/KolvaWorkspaceSession.h"

#include <cstdio>
#include <string>

// m_session is declared before m_bulk, so the reference is bound before beginBulk starts the bulk
// in the second initializer.
KolvaImportBulk::KolvaImportBulk(KolvaWorkspaceSession& session) : m_session(session), m_bulk(session.beginBulk())
{
}

std::string KolvaImportBulk::importRootName(const std::tm& localTime)
{
    char text[64];
    // struct tm counts years from 1900 and months from 0, so both are shifted back to calendar
    // values before zero-padding.
    std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d にインポート", localTime.tm_year + 1900,
                  localTime.tm_mon + 1, localTime.tm_mday, localTime.tm_hour, localTime.tm_min, localTime.tm_sec);
    return text;
}

uint32_t KolvaImportBulk::appendImportRoot()
{
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    // localtime_r fills the caller's struct instead of shared static storage, which matters on the
    // import job's thread.
    localtime_r(&now, &local);
    const uint32_t generic = m_session.outlineState()->genericRootNode().m_data.m_index;
    // The new node goes last among the general-outline root's children, with a fresh id and the
    // local-time name.
    return m_session.appendChild(generic, KolvaOutlineNodeData(KolvaNodeType::User, KolvaNodeKind::Generic,
                                                               s_newGuid(), false, importRootName(local)));
}

void KolvaImportBulk::commit()
{
    // If this throws, the bulk stays uncommitted and the destructor rolls it back.
    m_bulk.commit();
}

void KolvaImportBulk::restoreDocument(KolvaWorkspaceSession& session, uint32_t nodeIndex,
                                      const KolvaDocument& document)
{
    KolvaOutlineState& outline = *session.outlineState();
    const KolvaOutlineNode node = outline.getNode(nodeIndex);
    // The cached dictionary entry is dropped before the node changes so it cannot serve the old
    // document. The outline count is set first, then body, count and times go to the store, where
    // an unset time is stored as 0.
    session.invalidateDictionaryCache(nodeIndex);
    outline.setNodeCharCount(nodeIndex, document.charCount);
    outline.storeImportedDocument(node.m_data.m_nodeId, document.body, document.charCount,
                                  document.createdAt.value_or(0), document.updatedAt.value_or(0),
                                  document.writeBeginAt.value_or(0), document.writeEndAt.value_or(0));
    // Summaries are rebuilt only once the store holds the new document, and the views are told
    // last.
    session.refreshSummaries();
    session.notifyOutlineChanged(KolvaChangeFlags::Attributes);
}
