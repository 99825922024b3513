// Writing metrics of manuscripts: which nodes are counted, recomputing their five counts
// from the document body with the vault's scene-change rules, and keeping the stored rows in
// step through the persistence slots (journal first, the vault at the outermost commit).
// Lock order: a bulk (the persistence lock) is begun before the outline lock is taken, and
// the outline lock is never held across a persistence call.
#include "model/outline/KolvaOutlineState.h"

#include "core/KolvaErrors.h"
#include "model/text/KolvaManuscriptParser.h"
#include "platform/KolvaUnicode.h"
#include "model/ports/IKolvaPersistence.h"
#include "model/records/KolvaWritingMetrics.h"
#include "model/ports/IKolvaOutlineStore.h"

#include <stdexcept>

namespace {

// The parser version written with every stored set of counts.
constexpr uint32_t kParserVersion = 5;

// Scene-change settings together with their marker in UTF-8. The marker is converted once per
// call, and stored rows compare against it byte for byte.
struct MetricsRules {
    KolvaSceneChangeSettings settings;
    std::string markerUtf8;
};

// Read from the vault on every call, so a change to the settings is seen by the next computation.
MetricsRules s_metricsRules(IKolvaOutlineStore& vault)
{
    MetricsRules rules;
    rules.settings = vault.fetchSceneChangeSettings();
    rules.markerUtf8 = s_wstringToU8(rules.settings.sceneChangeMarker);
    return rules;
}

// Computes one manuscript's counts from its body and stores them.
KolvaManuscriptTextMetrics s_storeManuscriptMetrics(IKolvaPersistence& persistence, const GUID& nodeId,
                                                    std::string_view body, const MetricsRules& rules)
{
    // The UTF-8 body is widened for the parser. The stored row carries the parser version, the
    // marker and the soft-line setting, which fetchManuscriptMetrics later compares to detect
    // stale counts.
    const KolvaManuscriptTextMetrics counts = s_computeManuscriptMetrics(s_u8ToWString(body), rules.settings);
    persistence.storeWritingMetrics(static_cast<uint32_t>(KolvaWritingMetricsStoreKind::Store), nodeId, counts.totalCharCount, counts.dialogueCharCount, counts.sceneCount,
                                    counts.hardSceneChangeCount, counts.softSceneChangeCount, kParserVersion,
                                    rules.markerUtf8, rules.settings.softSceneChangeLines);
    return counts;
}

// The same from the stored document (journal first).
KolvaManuscriptTextMetrics s_storeManuscriptMetrics(IKolvaPersistence& persistence, const GUID& nodeId,
                                                    const MetricsRules& rules)
{
    return s_storeManuscriptMetrics(persistence, nodeId, persistence.fetchDocument(nodeId).body, rules);
}

} // namespace

// A node is counted when it is a live Manuscript with a ManuscriptsRoot ancestor. An exception
// from the ancestor walk is read as not counted.
bool KolvaOutlineState::isCountedManuscript(uint32_t index) const
{
    std::shared_lock lock(m_lock);
    if (index >= m_nodes.size() || !m_nodes[index].m_alive ||
        m_nodes[index].m_data.m_kind != KolvaNodeKind::Manuscript)
        return false;
    try {
        return findAncestorOfKind(index, KolvaNodeKind::ManuscriptsRoot) != kNoNodeIndex;
    } catch (const std::exception&) {
        // A damaged path above the node: it is not counted.
        return false;
    }
}

void KolvaOutlineState::refreshManuscriptMetrics(uint32_t index, std::string_view body)
{
    // The id is read under the shared lock, and the lock is released before the bulk begins. This
    // keeps to the file's lock order.
    GUID nodeId;
    {
        std::shared_lock lock(m_lock);
        if (index >= m_nodes.size())
            throw std::out_of_range("node index is out of range.");
        if (!m_nodes[index].m_alive)
            s_throwRuntimeError("node has been deleted.");
        nodeId = m_nodes[index].m_data.m_nodeId;
    }
    KolvaBulkPersistenceGuard bulk = m_persistence->beginBulk();
    // A counted manuscript has its counts computed from the given body rather than the stored
    // document. Any other node has its row deleted.
    if (isCountedManuscript(index))
        s_storeManuscriptMetrics(*m_persistence, nodeId, body, s_metricsRules(*m_vault));
    else
        m_persistence->deleteWritingMetrics(nodeId);
    bulk.commit();
}

void KolvaOutlineState::updateWritingMetrics(uint32_t index)
{
    // The bulk is begun before the outline lock is taken. Members are snapshotted under the lock,
    // and all persistence calls run after it is released.
    KolvaBulkPersistenceGuard bulk = m_persistence->beginBulk();
    struct Member {
        GUID nodeId;
        bool counted;
    };
    std::vector<Member> members;
    {
        std::shared_lock lock(m_lock);
        std::vector<uint32_t> subtree;
        _collectSubtree(index, subtree);
        members.reserve(subtree.size());
        // A dead or out-of-range member aborts before any row is written. Uncounted members, such
        // as manuscripts that left their manuscripts root, have their rows deleted.
        for (const uint32_t member : subtree) {
            if (member >= m_nodes.size() || !m_nodes[member].m_alive)
                s_throwRuntimeError("執筆メトリクス更新対象のノードが不正です。");
            members.push_back({m_nodes[member].m_data.m_nodeId, isCountedManuscript(member)});
        }
    }
    // The rules are fetched once for the whole subtree.
    const MetricsRules rules = s_metricsRules(*m_vault);
    for (const Member& member : members) {
        if (member.counted)
            s_storeManuscriptMetrics(*m_persistence, member.nodeId, rules);
        else
            m_persistence->deleteWritingMetrics(member.nodeId);
    }
    bulk.commit();
}

void KolvaOutlineState::deleteWritingMetrics(const std::vector<uint32_t>& indices)
{
    std::vector<GUID> nodeIds;
    {
        std::shared_lock lock(m_lock);
        nodeIds.reserve(indices.size());
        // Every index is validated before any row is deleted, so one bad index deletes nothing.
        for (const uint32_t index : indices) {
            if (index >= m_nodes.size() || !m_nodes[index].m_alive)
                s_throwRuntimeError("執筆メトリクス削除対象のノードが不正です。");
            nodeIds.push_back(m_nodes[index].m_data.m_nodeId);
        }
    }
    KolvaBulkPersistenceGuard bulk = m_persistence->beginBulk();
    m_persistence->deleteWritingMetricsBatch(nodeIds);
    bulk.commit();
}

std::vector<KolvaManuscriptMetricsBatchRow> KolvaOutlineState::fetchManuscriptMetrics(
    const std::vector<uint32_t>& manuscripts, bool* recomputed)
{
    // recomputed starts false and is set only when a stale row was rewritten.
    if (recomputed)
        *recomputed = false;
    std::vector<GUID> nodeIds;
    {
        std::shared_lock lock(m_lock);
        nodeIds.reserve(manuscripts.size());
        for (const uint32_t index : manuscripts) {
            if (index >= m_nodes.size() || !m_nodes[index].m_alive)
                s_throwRuntimeError("原稿メトリクス一括取得対象のノードが不正です。");
            if (!isCountedManuscript(index))
                s_throwRuntimeError("原稿メトリクス一括取得対象外のノードです。");
            nodeIds.push_back(m_nodes[index].m_data.m_nodeId);
        }
    }
    std::vector<KolvaManuscriptMetricsBatchRow> rows = m_persistence->fetchManuscriptMetricsBatch(nodeIds);
    // Rows must come back one per id, in request order. Any other count or order throws.
    if (rows.size() != nodeIds.size())
        s_throwRuntimeError("原稿メトリクス一括取得の件数が不正です。");
    const MetricsRules rules = s_metricsRules(*m_vault);
    for (size_t i = 0; i < rows.size(); ++i) {
        KolvaManuscriptMetricsBatchRow& row = rows[i];
        if (row.nodeId != nodeIds[i])
            s_throwRuntimeError("原稿メトリクス一括取得の順序が不正です。");
        // A row is stale when it is missing, was counted by another parser version, or used a
        // different marker or soft-line count. Example: a stored parser version other than
        // kParserVersion is recomputed.
        const bool current = row.hasMetrics && row.parserVersion == kParserVersion &&
                             row.sceneChangeMarker == rules.markerUtf8 &&
                             row.softSceneChangeLines == rules.settings.softSceneChangeLines;
        if (current)
            continue;
        // Each stale row is recomputed from the stored document in its own bulk. The returned row
        // is then patched in place with the new counts and rules.
        KolvaBulkPersistenceGuard bulk = m_persistence->beginBulk();
        const KolvaManuscriptTextMetrics counts = s_storeManuscriptMetrics(*m_persistence, row.nodeId, rules);
        bulk.commit();
        row.hasMetrics = true;
        row.totalCharCount = counts.totalCharCount;
        row.dialogueCharCount = counts.dialogueCharCount;
        row.sceneCount = counts.sceneCount;
        row.hardSceneChangeCount = counts.hardSceneChangeCount;
        row.softSceneChangeCount = counts.softSceneChangeCount;
        row.parserVersion = kParserVersion;
        row.sceneChangeMarker = rules.markerUtf8;
        row.softSceneChangeLines = rules.settings.softSceneChangeLines;
        if (recomputed)
            *recomputed = true;
    }
    return rows;
}

void KolvaOutlineState::storeImportedDocument(const GUID& nodeId, const std::string& body, uint64_t charCount,
                                              int64_t createdAt, int64_t updatedAt, int64_t writeBeginAt,
                                              int64_t writeEndAt)
{
    KolvaDocument document;
    document.nodeId = nodeId;
    document.body = body;
    document.charCount = charCount;
    // A zero timestamp is treated as unset, leaving the document's own default. The raw begin and
    // end values are still passed to storeDocument.
    if (createdAt != 0)
        document.createdAt = createdAt;
    if (updatedAt != 0)
        document.updatedAt = updatedAt;
    if (writeBeginAt != 0)
        document.writeBeginAt = writeBeginAt;
    if (writeEndAt != 0)
        document.writeEndAt = writeEndAt;
    m_persistence->storeDocument(static_cast<uint32_t>(KolvaDocumentStoreKind::Imported), document, nodeId,
                                 writeBeginAt, writeEndAt);
}
