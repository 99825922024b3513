// The vault's key/value settings and its owner row.
#include "store/vault/KolvaVault.h"

#include "core/KolvaErrors.h"
#include "model/outline/KolvaMetricsCache.h"
#include "platform/KolvaUnicode.h"
#include "store/sqlite/KolvaSqliteStatement.h"

#include <algorithm>
#include <cstdint>
#include <stdexcept>

namespace {

// Advanced whenever the stored counts change in a way the metrics cache cannot know of; the
// cache is trusted only at the revision it was written for. Decimal text, no sign.
constexpr const char* kMetricsRevisionKey = "system.metrics.revision";

} // namespace

std::string KolvaVault::getSetting(const std::string& key)
{
    if (key.empty())
        s_throwRuntimeError("設定キーが空です。");
    KolvaSqliteStatement stmt(m_db, "select value from settings where key = ?;", "prepare fetch setting failed",
                              "step fetch setting failed");
    stmt.bindText(1, key);
    if (!stmt.stepRow())
        return {};
    return stmt.columnText(0);
}

void KolvaVault::setSetting(const std::string& key, const std::string& value)
{
    if (key.empty())
        s_throwRuntimeError("設定キーが空です。");
    KolvaSqliteStatement stmt(m_db,
                              "insert into settings (key, value) values (?, ?) "
                              "on conflict(key) do update set value = excluded.value;",
                              "prepare store setting failed", "step store setting failed");
    stmt.bindText(1, key);
    stmt.bindText(2, value);
    stmt.stepDone();
}

void KolvaVault::storeOwnerSettings(const KolvaOwnerSettings& owner)
{
    // The one row, key 1: created when missing, updated in place otherwise. Empty texts are
    // stored as they are; only a missing row reads as the defaults.
    KolvaSqliteStatement stmt(m_db,
                              "\n        insert into owner (\n            key,\n            author,\n"
                              "            sceneChangeMarker,\n            softSceneChangeLines\n"
                              "        ) values (\n            1,\n            ?,\n            ?,\n"
                              "            ?\n        )\n        on conflict(key) do update set\n"
                              "            author = excluded.author,\n"
                              "            sceneChangeMarker = excluded.sceneChangeMarker,\n"
                              "            softSceneChangeLines = excluded.softSceneChangeLines;\n    ",
                              "prepare store owner settings failed", "step store owner settings failed");
    stmt.bindText(1, owner.author);
    stmt.bindText(2, owner.sceneChangeMarker);
    stmt.bindInt64(3, owner.softSceneChangeLines);
    stmt.stepDone();
}

KolvaOwnerSettings KolvaVault::fetchOwnerSettings()
{
    KolvaOwnerSettings settings;
    KolvaSqliteStatement stmt(m_db,
                              "select author, sceneChangeMarker, softSceneChangeLines from owner where key = 1;",
                              "prepare fetch owner settings failed", "step fetch owner settings failed");
    if (!stmt.stepRow())
        return settings;
    if (!stmt.isNull(0))
        settings.author = stmt.columnText(0);
    if (!stmt.isNull(1))
        settings.sceneChangeMarker = stmt.columnText(1);
    if (!stmt.isNull(2)) {
        const int64_t lines = stmt.columnInt64(2);
        // Negative counts keep the default; there is no upper bound here beyond what the field holds.
        if (lines >= 0)
            settings.softSceneChangeLines = static_cast<uint32_t>(std::min<int64_t>(lines, UINT32_MAX));
    }
    return settings;
}

KolvaSceneChangeSettings KolvaVault::fetchSceneChangeSettings()
{
    const KolvaOwnerSettings owner = fetchOwnerSettings();
    KolvaSceneChangeSettings settings;
    settings.sceneChangeMarker = s_u8ToWString(owner.sceneChangeMarker);
    settings.softSceneChangeLines = owner.softSceneChangeLines;
    settings.preserveBlankLines = false;
    return settings;
}

uint64_t KolvaVault::fetchMetricsRevision()
{
    const std::string text = getSetting(kMetricsRevisionKey);
    uint64_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9')
            s_throwRuntimeError("メトリクスリビジョン設定値が不正です。");
        const auto digit = static_cast<uint64_t>(c - '0');
        if (value > (UINT64_MAX - digit) / 10)
            s_throwRuntimeError("メトリクスリビジョン設定値が不正です。");
        value = value * 10 + digit;
    }
    return value;
}

void KolvaVault::storeMetricsRevision(uint64_t revision)
{
    setSetting(kMetricsRevisionKey, std::to_string(revision));
}

std::filesystem::path KolvaVault::metricsCachePath() const
{
    return s_metricsCachePath(m_path);
}
