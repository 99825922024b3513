// The workspace session's document operations (the editor's save path, the importers'
// writes, manuscript metrics, a text kept as a note beside its node) and the word
// dictionaries kept as dictionary-node bodies, one entry per line: word,memo,reading1,reading2...
#include "store/session/KolvaWorkspaceSession.h"

#include "core/KolvaErrors.h"
#include "model/outline/KolvaNodeKind.h"
#include "model/outline/KolvaOutlineState.h"
#include "platform/KolvaGuid.h"
#include "platform/KolvaTime.h"

#include <algorithm>
#include <optional>
#include <utility>

namespace {

bool s_hasAnyOf(const std::string& text, const char* characters)
{
    return text.find_first_of(characters) != std::string::npos;
}

// Lines (ended by LF or the end) holding a byte other than space, TAB and CR.
uint64_t s_countEntryLines(const std::string& body)
{
    uint64_t count = 0;
    bool content = false;
    for (const char c : body) {
        if (c == '\n') {
            count += content ? 1 : 0;
            content = false;
            continue;
        }
        if (c != ' ' && c != '\t' && c != '\r')
            content = true;
    }
    return count + (content ? 1 : 0);
}

} // namespace

KolvaDocument KolvaWorkspaceSession::loadDocument(uint32_t nodeIndex)
{
    const KolvaOutlineNode node = m_outlineState->getNode(nodeIndex);
    return fetchDocument(node.m_data.m_nodeId);
}

void KolvaWorkspaceSession::saveDocument(const GUID& nodeId, const std::string& body, uint64_t charCount)
{
    const uint32_t index = m_outlineState->indexOf(nodeId);
    m_outlineState->getNode(index);
    invalidateDictionaryCache(index);

    KolvaDocument document;
    document.nodeId = nodeId;
    document.body = body;
    document.charCount = charCount;
    const int64_t now = s_fileTimeNow();
    document.updatedAt = now;
    {
        KolvaBulkPersistenceGuard bulk = beginBulk();
        // The stored creation time (pending first), read without the stored body.
        document.createdAt = m_store->fetchManuscriptMetricsBatch({nodeId}).at(0).createdAt;
        if (!document.createdAt)
            document.createdAt = now;
        // Flushed at once by this bulk's commit, the body goes straight into the vault.
        m_store->storeDocumentBodyOfOutermostBulk(std::move(document));
        // The metrics are counted from the text in hand, never read back from the store.
        if (m_outlineState->isCountedManuscript(index))
            m_outlineState->refreshManuscriptMetrics(index, body);
        bulk.commit();
    }
    // Only a committed document changes the node's count (and with it the metrics and their
    // revision): after a failed save they still describe what the vault stores. The revision
    // reaches the vault with the next commit, the close's at the latest.
    m_outlineState->setNodeCharCount(index, charCount);
    // The summaries count characters: refreshed before the outline notice.
    refreshSummaries();
    notifyOutlineChanged(KolvaChangeFlags::Attributes);
}

uint32_t KolvaWorkspaceSession::keepTextBeside(uint32_t nodeIndex, const std::string& name, const std::string& body,
                                              uint64_t charCount)
{
    using Place = std::pair<uint32_t, uint32_t>; // parent, child position
    const auto takesNote = [&](uint32_t index) {
        const std::vector<uint32_t> kinds = m_outlineState->allowedChildKinds(index);
        return std::find(kinds.begin(), kinds.end(), static_cast<uint32_t>(KolvaNodeKind::Note)) != kinds.end();
    };
    const auto parentOf = [&](uint32_t index) { return m_outlineState->getNode(index).m_data.m_parent; };
    const auto childrenOf = [&](uint32_t index) { return m_outlineState->getNode(index).m_data.m_children; };
    const auto nextSibling = [&](uint32_t index) -> std::optional<Place> {
        const uint32_t parent = parentOf(index);
        if (parent == kNoNodeIndex || !takesNote(parent))
            return std::nullopt;
        const std::vector<uint32_t> siblings = childrenOf(parent);
        const auto at = std::find(siblings.begin(), siblings.end(), index);
        return Place{parent, static_cast<uint32_t>(std::min(at + 1, siblings.end()) - siblings.begin())};
    };
    const auto lastChild = [&](uint32_t index) -> std::optional<Place> {
        if (index == kNoNodeIndex || !takesNote(index))
            return std::nullopt;
        return Place{index, m_outlineState->childCount(index)};
    };
    // The notebook among a node's children (a work's ノート, the vault's 汎用アウトライン).
    const auto notebookOf = [&](uint32_t index) -> std::optional<Place> {
        if (index == kNoNodeIndex)
            return std::nullopt;
        for (const uint32_t child : childrenOf(index)) {
            if (m_outlineState->getNode(child).kind() == KolvaNodeKind::GenericRoot && takesNote(child))
                return lastChild(child);
        }
        return std::nullopt;
    };
    std::optional<Place> place = nextSibling(nodeIndex);
    if (!place)
        place = lastChild(nodeIndex);
    for (uint32_t at = nodeIndex; !place && at != kNoNodeIndex; at = parentOf(at)) {
        place = nextSibling(at);
        if (!place)
            place = notebookOf(parentOf(at));
    }
    if (!place)
        s_throwRuntimeError("メモを置ける場所がありません。");
    const GUID noteId = s_newGuid();
    KolvaBulkPersistenceGuard bulk = beginBulk();
    const uint32_t note = insertChild(place->first, KolvaOutlineNodeData(KolvaNodeType::User, KolvaNodeKind::Note, noteId, false, name),
                                      place->second);
    saveDocument(noteId, body, charCount);
    bulk.commit();
    return note;
}

void KolvaWorkspaceSession::saveImportedDocument(const GUID& nodeId, const std::string& body, uint64_t charCount,
                                                 int64_t createdAt, int64_t updatedAt, int64_t writeBeginAt,
                                                 int64_t writeEndAt)
{
    const uint32_t index = m_outlineState->indexOf(nodeId);
    m_outlineState->getNode(index);
    invalidateDictionaryCache(index);
    m_outlineState->setNodeCharCount(index, charCount);
    m_outlineState->storeImportedDocument(nodeId, body, charCount, createdAt, updatedAt, writeBeginAt, writeEndAt);
    notifyOutlineChanged(KolvaChangeFlags::Attributes);
}

void KolvaWorkspaceSession::setDocumentTimestamps(const GUID& nodeId, int64_t createdAt, int64_t updatedAt)
{
    m_outlineState->getNode(m_outlineState->indexOf(nodeId));
    KolvaDocument document;
    document.nodeId = nodeId;
    if (createdAt != 0)
        document.createdAt = createdAt;
    if (updatedAt != 0)
        document.updatedAt = updatedAt;
    storeDocument(static_cast<uint32_t>(KolvaDocumentStoreKind::Timestamps), document, nodeId, 0, 0);
    notifyOutlineChanged(KolvaChangeFlags::Attributes);
}

std::vector<KolvaManuscriptMetricsBatchRow> KolvaWorkspaceSession::loadManuscriptMetrics(
    const std::vector<uint32_t>& manuscriptIndices, bool* recomputed)
{
    return m_outlineState->fetchManuscriptMetrics(manuscriptIndices, recomputed);
}

// ---- Dictionaries ----

void KolvaWorkspaceSession::addDictionaryItem(uint32_t dictionaryIndex, const std::string& word,
                                              const std::string& readings, const std::string& memo)
{
    const KolvaOutlineNode node = m_outlineState->getNode(dictionaryIndex);
    if (node.kind() != KolvaNodeKind::Dictionary)
        s_throwRuntimeError("辞書ではありません");
    if (word.empty())
        s_throwRuntimeError("登録単語を入力してください");
    if (readings.empty())
        s_throwRuntimeError("読みを入力してください");
    // Commas separate the fields of a line and line breaks separate the entries; several
    // readings are themselves separated by commas.
    if (s_hasAnyOf(word, ",\r\n") || s_hasAnyOf(readings, "\r\n") || s_hasAnyOf(memo, ",\r\n"))
        s_throwRuntimeError("辞書項目にカンマや改行は使用できません（読みはカンマ区切りで複数登録できます）");

    std::string body = fetchDocument(node.m_data.m_nodeId).body;
    if (!body.empty() && body.back() != '\n')
        body += '\n';
    body += word + "," + memo + "," + readings + "\n";
    saveDocument(node.m_data.m_nodeId, body, 0);
}

uint64_t KolvaWorkspaceSession::loadDictionaryEntries(uint32_t dictionaryIndex)
{
    const KolvaOutlineNode node = m_outlineState->getNode(dictionaryIndex);
    if (node.kind() != KolvaNodeKind::Dictionary)
        s_throwRuntimeError("辞書ではありません");
    const GUID& nodeId = node.m_data.m_nodeId;
    {
        std::lock_guard lock(m_dictionaryCacheLock);
        const auto cached = m_dictionaryCache.find(nodeId);
        if (cached != m_dictionaryCache.end())
            return cached->second;
    }
    const uint64_t count = s_countEntryLines(fetchDocument(nodeId).body);
    std::lock_guard lock(m_dictionaryCacheLock);
    m_dictionaryCache[nodeId] = count;
    return count;
}

KolvaDictionaryNodes KolvaWorkspaceSession::loadApplicableDictionaries(uint32_t nodeIndex)
{
    return m_outlineState->dictionaryNodes(nodeIndex);
}
