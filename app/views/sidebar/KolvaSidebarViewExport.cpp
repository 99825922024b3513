// The sidebar's export preparation: the editors save first, then the Markdown options modal
// (with its per-vault settings and the previous sync target) and the folder picker, or the
// OPML save picker; then the nodes by target and the job.
#include "views/sidebar/KolvaSidebarView.h"

#include "KolvaApp.h"
#include "KolvaMainFrame.h"
#include "KolvaWindowMessages.h"
#include "io/export/KolvaMarkdownExporter.h"
#include "store/session/KolvaWorkspaceSession.h"

#include <stdexcept>

namespace {

// Takes an export from request to job. A request records its target, node and body flag in that
// kind's ExportPreparation, draws a fresh request id and asks the application to save dirty
// editors. Each save answer counts pendingSaves down; at zero, or at once when nothing was asked,
// Markdown opens its options modal and OPML its save picker. The Markdown answer comes back
// through _onMarkdownExportOptions, which stores the options as vault settings, picks the folder
// and starts the job. Every exit, whether failure, cancel or job start, returns the kind to idle
// so a new request is accepted.
constexpr const char* kNoVault = "保管庫が開かれていません。";
constexpr const char* kBadTarget = "エクスポート対象が不正です。";
constexpr const char* kCreateTimestampRootKey = "kolva.export.markdown.createTimestampRoot";
constexpr const char* kSyncFolderKey = "kolva.export.markdown.syncFolder";
constexpr const char* kSkipSyncBackupKey = "kolva.export.markdown.skipSyncBackup";

// Only "true" and "1" count as true, so an empty or unknown stored value reads as false.
bool s_isTrue(const std::string& value)
{
    return value == "true" || value == "1";
}

const char* s_boolText(bool value)
{
    return value ? "true" : "false";
}

} // namespace

void KolvaSidebarView::requestMarkdownExport(KolvaExportTarget target, uint32_t nodeIndex)
{
    _requestExport(m_markdown, target, nodeIndex, true);
}

void KolvaSidebarView::requestOpmlExport(KolvaExportTarget target, uint32_t nodeIndex, bool withBody)
{
    _requestExport(m_opml, target, nodeIndex, withBody);
}

void KolvaSidebarView::_requestExport(ExportPreparation& kind, KolvaExportTarget target, uint32_t nodeIndex,
                                      bool withBody)
{
    // A running export is refused first, so its message wins over the "preparing" one.
    _ensureNoExportRunning();
    if (kind.target != KolvaExportTarget::None)
        throw std::runtime_error("エクスポート準備中です。");
    if (!_session())
        throw std::runtime_error(kNoVault);
    kind.target = target;
    kind.nodeIndex = nodeIndex;
    kind.withBody = withBody;
    // Ids are shared by both kinds, so an answer can never be taken for the other kind's.
    kind.requestId = ++m_saveRequestCounter;
    uint64_t asked = 0;
    // If the save request throws, the kind goes back to idle; otherwise it would refuse every
    // later request.
    try {
        asked = m_app->saveEditorsIfDirty(kind.requestId, handle());
    } catch (...) {
        kind.reset();
        throw;
    }
    kind.pendingSaves = asked;
    // Zero means no editor was dirty and no answer will come, so preparation goes on at once.
    if (asked == 0)
        _continueExport(kind);
}

void KolvaSidebarView::_continueExport(ExportPreparation& kind)
{
    try {
        // The kind is told apart by its address, since both kinds share this code.
        if (&kind == &m_markdown)
            _openMarkdownExportOptions();
        else
            _prepareOpmlExport();
    } catch (...) {
        // A throw from the modal or the picker also leaves the kind idle before the error goes up.
        kind.reset();
        throw;
    }
}

void KolvaSidebarView::_onSaveIfDirtyResult(KolvaMessageParam& lParam)
{
    const auto* result = lParam.payload<KolvaSaveIfDirtyResult>();
    if (!result)
        return;
    ExportPreparation* kind = nullptr;
    // The target check drops an answer whose request was already reset, even when its id still
    // matches.
    if (result->requestId == m_opml.requestId && m_opml.target != KolvaExportTarget::None)
        kind = &m_opml;
    else if (result->requestId == m_markdown.requestId && m_markdown.target != KolvaExportTarget::None)
        kind = &m_markdown;
    if (!kind)
        return;
    // One failed save cancels the whole preparation; an empty message gets a default text.
    if (!result->succeeded) {
        kind->reset();
        _showError(result->message.empty() ? std::string("エクスポート前の保存に失敗しました。") : result->message);
        return;
    }
    // Zero here means preparation has already moved on, so extra answers are ignored. With two
    // saves asked, the first answer leaves 1 and the second reaches 0 and continues.
    if (kind->pendingSaves == 0)
        return;
    if (--kind->pendingSaves == 0)
        _continueExport(*kind);
}

void KolvaSidebarView::_openMarkdownExportOptions()
{
    // Zeroed so that stray save answers arriving while the modal is open are ignored.
    m_markdown.pendingSaves = 0;
    KolvaWorkspaceSession* session = _session();
    if (!session)
        throw std::runtime_error(kNoVault);
    if (m_markdown.target == KolvaExportTarget::None)
        throw std::runtime_error(kBadTarget);
    const std::string stored = session->getSetting(kCreateTimestampRootKey);
    // Never stored means on. Sync mode can only be offered while the timestamp root is off.
    const bool createTimestampRoot = stored.empty() || s_isTrue(stored);
    const bool syncFolder = !createTimestampRoot && s_isTrue(session->getSetting(kSyncFolderKey));
    const bool skipSyncBackup = s_isTrue(session->getSetting(kSkipSyncBackupKey));
    std::string previous;
    // A previous sync target is looked up only for a whole-vault export.
    if (m_markdown.target == KolvaExportTarget::WholeVault) {
        if (const auto found = KolvaMarkdownExporter::findPreviousSyncTarget(session->markdownExportTargetsPath()))
            previous = found->string();
    }
    // The target stays set until the modal answers.
    m_app->showMarkdownExportOptionsModal(createTimestampRoot, syncFolder, skipSyncBackup, previous, handle());
}

std::filesystem::path KolvaSidebarView::_defaultExportFolder() const
{
    KolvaWorkspaceSession* session = _session();
    if (!session)
        return {};
    std::error_code ec;
    const std::filesystem::path stored = session->exportDefaultPath();
    // The remembered folder is used only while it still exists; otherwise the vault's exports
    // folder, else an empty path.
    if (!stored.empty() && std::filesystem::exists(stored, ec))
        return stored;
    if (!session->vaultFolder().empty())
        return s_exportsFolderPath(session->vaultFolder());
    return {};
}

void KolvaSidebarView::_onMarkdownExportOptions(KolvaMessageParam& lParam)
{
    m_markdown.pendingSaves = 0;
    const auto* answer = lParam.payload<KolvaMarkdownExportOptionsAnswer>();
    const KolvaExportTarget target = m_markdown.target;
    const uint32_t nodeIndex = m_markdown.nodeIndex;
    // Reset before anything can throw or return, so the kind is idle after a cancel (null answer),
    // an error or a job start.
    m_markdown.reset();
    if (!answer)
        return;
    KolvaWorkspaceSession* session = _session();
    if (!session)
        throw std::runtime_error(kNoVault);

    KolvaMarkdownExportOptions options;
    // Reusing the previous target forces sync mode without a timestamp root.
    if (answer->usePreviousSyncTarget) {
        options.createTimestampRoot = false;
        options.syncFolder = true;
        options.skipSyncBackup = answer->skipSyncBackup;
    } else {
        // Options are normalised. For example, timestamp root on with sync and skip checked gives
        // sync off and skip off.
        options.createTimestampRoot = answer->createTimestampRoot;
        options.syncFolder = !options.createTimestampRoot && answer->syncFolder;
        options.skipSyncBackup = options.syncFolder && answer->skipSyncBackup;
    }
    // Stored before the folder is chosen: they stay when the user then cancels.
    session->setSetting(kCreateTimestampRootKey, s_boolText(options.createTimestampRoot));
    session->setSetting(kSyncFolderKey, s_boolText(options.syncFolder));
    // The skip flag is written only in sync mode, so a non-sync export keeps its stored value.
    if (options.syncFolder)
        session->setSetting(kSkipSyncBackupKey, s_boolText(options.skipSyncBackup));

    std::filesystem::path folder;
    if (answer->usePreviousSyncTarget) {
        // The modal's choice is checked again here, and the previous target is looked up afresh
        // rather than reused.
        if (target != KolvaExportTarget::WholeVault)
            throw std::runtime_error("前回の同期先を使えるのは全体エクスポートだけです。");
        const auto previous = KolvaMarkdownExporter::findPreviousSyncTarget(session->markdownExportTargetsPath());
        if (!previous)
            throw std::runtime_error("前回の同期エクスポート先が見つかりません。");
        folder = *previous;
    } else {
        const std::optional<std::filesystem::path> chosen = m_app->pickFolder(this, _defaultExportFolder());
        if (!chosen)
            return;
        folder = *chosen;
    }
    session->setExportDefaultPath(folder);

    if (!session->vaultFolder().empty())
        options.backupFolder = s_exportsFolderPath(session->vaultFolder()) / "backups";
    options.managementJsonPath = session->markdownExportTargetsPath();
    if (options.syncFolder && !options.skipSyncBackup) {
        // A warning only: old archives are never deleted for the user.
        const uint64_t archives = KolvaMarkdownExporter::countBackupArchives(options.backupFolder);
        // More than 50 archives gives "50", 21 to 50 gives "20". For example, 35 archives warns
        // about 20.
        const char* limit = archives > 50 ? "50" : archives > 20 ? "20" : nullptr;
        if (limit) {
            m_app->messageBox(std::string("Markdownエクスポートのバックアップが") + limit +
                                  "個を超えています。\n\n$vault/exports/backups を確認してください。自動削除は行いません。",
                              KolvaMessageBoxStyle::Warning);
        }
    }
    // The nodes are resolved only now, so a selection that has since gone throws here.
    _startMarkdownExport(_exportNodes(target, nodeIndex), folder, options);
}

void KolvaSidebarView::_prepareOpmlExport()
{
    const KolvaExportTarget target = m_opml.target;
    const uint32_t nodeIndex = m_opml.nodeIndex;
    const bool withBody = m_opml.withBody;
    // Reset before the picker, so a cancel or a failure leaves the kind idle.
    m_opml.reset();
    if (!_session())
        throw std::runtime_error(kNoVault);
    if (target == KolvaExportTarget::None)
        throw std::runtime_error(kBadTarget);
    const std::optional<std::filesystem::path> file =
        m_app->pickSaveFile(this, _defaultExportFolder(), s_opmlFileDialogFilter(), "Scrivener OPMLの保存先を選択",
                            "opml", "sorvandel.opml");
    if (!file)
        return;
    // The file's folder, not the file, becomes the next default.
    _session()->setExportDefaultPath(file->parent_path());
    KolvaOpmlExportOptions options;
    options.checkFreeSpace = true;
    options.includeBody = withBody;
    options.freeSpaceKnown = false;
    options.freeBytes = 0;
    _startOpmlExport(_exportNodes(target, nodeIndex), *file, options);
}

std::vector<uint32_t> KolvaSidebarView::_exportNodes(KolvaExportTarget target, uint32_t nodeIndex) const
{
    switch (target) {
    case KolvaExportTarget::CurrentNode: {
        const int32_t current = m_app->currentNodeIndex();
        // A negative index means no node is selected.
        if (current < 0)
            throw std::runtime_error("エクスポート対象ノードが選択されていません。");
        return {static_cast<uint32_t>(current)};
    }
    case KolvaExportTarget::Node:
        // UINT32_MAX is the preparation's default, meaning no node was given.
        if (nodeIndex == UINT32_MAX)
            throw std::runtime_error("エクスポート対象ノードが指定されていません。");
        return {nodeIndex};
    case KolvaExportTarget::WholeVault:
        return m_app->wholeVaultExportRoots();
    case KolvaExportTarget::None:
        break;
    }
    // None, and any value outside the enum, fall through to this refusal.
    throw std::runtime_error(kBadTarget);
}
