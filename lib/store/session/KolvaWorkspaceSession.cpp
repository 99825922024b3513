// The workspace session's open and close: the vault lock, the folders of a vault and the
// README of the rescued-images folder, the order in which the journal, the vault and the
// outline come up, the one-time recount of document character counts, and teardown.
#include "store/session/KolvaWorkspaceSession.h"

#include "core/KolvaCoreHelpers.h"
#include "core/KolvaErrors.h"
#include "core/KolvaFile.h"
#include "model/outline/KolvaMetricsCache.h"
#include "model/outline/KolvaOutlineState.h"
#include "platform/KolvaDebugOutput.h"
#include "platform/KolvaTime.h"
#include "store/maintenance/KolvaVaultFolderLock.h"

#include <cinttypes>
#include <cstdio>
#include <string_view>
#include <system_error>

namespace {

constexpr const char* kMemoryPath = ":memory:";
constexpr const char* kCharCountVersionKey = "system.metrics.documentCharCountVersion";
// The version of the counting rules the stored document counts follow.
constexpr uint64_t kCurrentCharCountVersion = 4;

constexpr std::string_view kTrashReadme =
    "このフォルダには、本文から削除されてデータベースから整理された添付画像が退避されます。\n"
    "誤って削除した画像を探す場合は、このフォルダを確認してください。\n"
    "不要な画像は手動で削除して構いません。\n";

void s_createFolderIgnoringFailure(const std::filesystem::path& path)
{
    std::error_code ec;
    std::filesystem::create_directory(path, ec);
}

} // namespace

std::filesystem::path s_imagesFolderPath(const std::filesystem::path& vaultFolder)
{
    return vaultFolder / "images";
}

std::filesystem::path s_imagesTrashFolderPath(const std::filesystem::path& vaultFolder)
{
    return vaultFolder / "images" / "trash";
}

std::filesystem::path s_exportsFolderPath(const std::filesystem::path& vaultFolder)
{
    return vaultFolder / "exports";
}

std::filesystem::path s_publishFolderPath(const std::filesystem::path& vaultFolder)
{
    return vaultFolder / "publish";
}

uint64_t s_parseSettingUInt64(const std::string& text, const char* message)
{
    uint64_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9')
            s_throwRuntimeError(message);
        const uint64_t digit = static_cast<uint64_t>(c - '0');
        if (value > (UINT64_MAX - digit) / 10)
            s_throwRuntimeError(message);
        value = value * 10 + digit;
    }
    return value;
}

void KolvaWorkspaceSession::prepareVaultFolders(const std::filesystem::path& vaultFolder)
{
    s_createFolderIgnoringFailure(s_imagesFolderPath(vaultFolder));
    s_createFolderIgnoringFailure(s_imagesTrashFolderPath(vaultFolder));
    s_createFolderIgnoringFailure(s_exportsFolderPath(vaultFolder));
    s_createFolderIgnoringFailure(s_publishFolderPath(vaultFolder));
    s_createFolderIgnoringFailure(vaultFolder / "agents_logs");

    const std::filesystem::path readme = s_imagesTrashFolderPath(vaultFolder) / "README.txt";
    std::error_code ec;
    // A symlink counts as present: it is neither followed nor replaced.
    if (std::filesystem::symlink_status(readme, ec).type() != std::filesystem::file_type::not_found)
        return;
    // The README is a courtesy: a save that only missed its folder flush is a save, and the
    // vault opens either way.
    KolvaFile::writeAllSaved(readme, std::span(reinterpret_cast<const uint8_t*>(kTrashReadme.data()), kTrashReadme.size()));
}

std::unique_ptr<KolvaWorkspaceSession> KolvaWorkspaceSession::open(const std::filesystem::path& vaultFolder,
                                                                   const std::string& applicationName)
{
    return open(vaultFolder, applicationName, nullptr);
}

std::unique_ptr<KolvaWorkspaceSession> KolvaWorkspaceSession::open(const std::filesystem::path& vaultFolder,
                                                                   const std::string& applicationName,
                                                                   std::shared_ptr<KolvaVaultFolderLock> heldLock)
{
    std::unique_ptr<KolvaWorkspaceSession> session(new KolvaWorkspaceSession());
    session->m_vaultFolder = vaultFolder;

    if (!vaultFolder.empty()) {
        std::error_code ec;
        if (!std::filesystem::is_directory(vaultFolder, ec))
            s_throwRuntimeError("存在しない保管庫です。");
        if (!heldLock)
            s_createFolderIgnoringFailure(vaultFolder / ("." + applicationName));
        // The lock comes before any other file is touched: a second opener must change
        // nothing, above all not delete the journal of the session that holds the vault.
        session->m_folderLock =
            heldLock ? std::move(heldLock)
                     : std::make_shared<KolvaVaultFolderLock>(vaultFolder / ("." + applicationName));
        // Every file below is reached under the folder the lock resolved, never again through
        // the links above it.
        const std::filesystem::path filesFolder = session->m_folderLock->vaultFolder();
        const std::filesystem::path dataFolder = filesFolder / ("." + applicationName);
        s_createFolderIgnoringFailure(dataFolder);
        std::filesystem::path databasePath = dataFolder / applicationName;
        if (!databasePath.has_extension())
            databasePath += ".db";
        // A held lock may predate a swap that put another file in the database's place.
        session->m_folderLock->followDatabase(databasePath);
        const std::filesystem::path tmpFolder = dataFolder / "tmp";
        // From here until the session is gone, nothing in this process opens these files
        // for reading (an import, a sync target, an image): closing that descriptor would
        // drop the locks SQLite is about to take.
        session->m_liveFiles = KolvaLiveFiles::add({databasePath, tmpFolder / "dirty.db"});
        prepareVaultFolders(filesFolder);
        s_createFolderIgnoringFailure(tmpFolder);
        std::unique_ptr<KolvaDirtyVault> journal = KolvaDirtyVault::open(tmpFolder / "dirty.db");
        session->m_tempImagesFolder = tmpFolder / "images";
        session->clearTempImages();
        // Nothing the vault's open changes is committed before the open has succeeded.
        std::unique_ptr<KolvaVault> vault = KolvaVault::open(databasePath, KolvaVault::SchemaCommit::WithFirstCommit);
        // A database made just now is locked as soon as it exists.
        session->m_folderLock->followDatabase(databasePath);
        // The files SQLite now holds stay known as live whatever happens to their names.
        session->m_liveFiles.recordOpenedFiles();
        session->m_store = std::make_unique<KolvaJournaledStore>(std::move(vault), std::move(journal));
    } else {
        std::unique_ptr<KolvaVault> vault = KolvaVault::open(kMemoryPath, KolvaVault::SchemaCommit::WithFirstCommit);
        std::unique_ptr<KolvaDirtyVault> journal = KolvaDirtyVault::open(kMemoryPath);
        session->m_store = std::make_unique<KolvaJournaledStore>(std::move(vault), std::move(journal));
    }

    // The outline writes its running marker as it starts; a marker that was there before
    // (a session that ended without closing) is not this open's to remove.
    const std::filesystem::path marker = s_metricsCacheMarkerPath(session->m_store->vault()->metricsCachePath());
    std::error_code ec;
    const bool markerWasPresent =
        !marker.empty() && std::filesystem::symlink_status(marker, ec).type() != std::filesystem::file_type::not_found;
    try {
        session->_completeOpen();
    } catch (...) {
        session->_abandonOpen(marker, markerWasPresent);
        throw;
    }
    session->m_opened = true;
    return session;
}

void KolvaWorkspaceSession::_completeOpen()
{
    upgradeDocumentCharCounts();

    // The outline is handed over only once it is complete: a bulk committed while it is
    // being built or repaired flushes nothing, so its rows reach the vault just below.
    std::unique_ptr<KolvaOutlineState> outline = KolvaOutlineState::create(m_store->vault(), this, this);
    m_outlineState = std::move(outline);
    m_store->attachOutline(m_outlineState.get());

    KolvaBulkPersistenceGuard bulk = beginBulk();
    bulk.commit();
    // The first bulk's vault transaction nested in the open's; this commits both.
    std::lock_guard lock(m_store->persistenceLock());
    m_store->vault()->commitOpen();
}

void KolvaWorkspaceSession::_abandonOpen(const std::filesystem::path& metricsMarker, bool markerWasPresent) noexcept
{
    // Figures of a tree the vault never took must not be saved as the outline closes.
    if (m_outlineState)
        m_outlineState->discardMetricsCache();
    if (m_store) {
        if (m_store->bulkState() != KolvaJournaledStore::BulkState::Idle)
            m_store->abandonBulk();
        m_store->attachOutline(nullptr);
    }
    m_outlineState.reset();
    m_store.reset();
    if (markerWasPresent || metricsMarker.empty())
        return;
    std::error_code ec;
    std::filesystem::remove(metricsMarker, ec);
}

KolvaWorkspaceSession::~KolvaWorkspaceSession()
{
    if (!m_store) {
        m_folderLock.reset();
        return;
    }
    if (m_store->bulkState() != KolvaJournaledStore::BulkState::Idle) {
        // Destroyed inside a bulk: its changes are lost, as with any rollback.
        m_store->abandonBulk();
    } else if (m_opened) {
        // Stores made outside a bulk wait in the journal, and dirty rows in the outline;
        // one empty bulk carries them into the vault before the journal is deleted.
        try {
            KolvaBulkPersistenceGuard bulk = beginBulk();
            bulk.commit();
        } catch (const std::exception& e) {
            s_debugOutput(std::string("closing the vault: the final commit failed: ") + e.what());
        }
    }
    m_store->attachOutline(nullptr);
    m_outlineState.reset();
    m_store.reset();
    m_folderLock.reset();
}

void KolvaWorkspaceSession::upgradeDocumentCharCounts()
{
    std::lock_guard lock(m_store->persistenceLock());
    KolvaVault* const vault = m_store->vault();
    if (!vault->hasNodes())
        return;
    const uint64_t version =
        s_parseSettingUInt64(vault->getSetting(kCharCountVersionKey), "文書文字数バージョン設定値が不正です。");
    if (version >= kCurrentCharCountVersion)
        return;

    const int64_t start = s_queryPerformanceCounter();
    // Nested in the open's transaction: the recount reaches the file with the open's first
    // commit, or not at all.
    KolvaVault::Transaction transaction(*vault);
    const KolvaDocumentRecountResult result = vault->recountAllDocumentCharCounts();
    if (result.updatedCount > 0) {
        // Every cached node metric was counted with the old rules: a new revision drops them.
        vault->storeMetricsRevision(vault->fetchMetricsRevision() + 1);
    }
    vault->setSetting(kCharCountVersionKey, std::to_string(kCurrentCharCountVersion));
    transaction.commit();

    char line[160];
    std::snprintf(line, sizeof line, "document charCount recalc: scanned=%" PRIu64 " updated=%" PRIu64 " duration=%.3f(ms)\n",
                  result.scannedCount, result.updatedCount, s_elapsedMilliseconds(start, s_queryPerformanceCounter()));
    s_debugOutput(line);
}
