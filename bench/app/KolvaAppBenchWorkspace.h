// The program started with a new vault in its folder and one manuscript in a work, the start
// the editor's quit and renderer benchmarks share.
#pragma once

#include "KolvaAppBenchSupport.h"
#include "KolvaMainFrame.h"
#include "model/outline/KolvaNodeKind.h"
#include "model/outline/KolvaOutlineState.h"
#include "store/session/KolvaWorkspaceSession.h"
#include "support/KolvaOutlineBuilder.h"

#include <cstdint>
#include <filesystem>
#include <optional>

// Starts app (already created), opens the vault in vaultFolder and adds a work with the
// manuscript 「第一話」, committed; the manuscript's index, or nothing when the window or the
// workspace did not come within a minute.
inline std::optional<uint32_t> s_startWithManuscript(KolvaApp& app, const std::filesystem::path& vaultFolder)
{
    app.initialize();
    if (!s_pumpUntil([&] { return app.mainWindowShown(); }, 60000))
        return std::nullopt;
    app.openVault(vaultFolder);
    if (!s_pumpUntil([&] { return app.session() && app.mainFrame()->isWorkspaceMode(); }, 60000))
        return std::nullopt;
    KolvaWorkspaceSession& session = *app.session();
    KolvaOutlineState& outline = *session.outlineState();
    const KolvaTestWork work = s_appendTestWork(outline, outline.indexOf(outline.worksRootNode().m_data.m_nodeId));
    const uint32_t manuscript =
        s_appendTestNode(outline, work.manuscriptsRoot, KolvaNodeKind::Value::Manuscript, "第一話");
    for (uint32_t index = 0; index < outline.nodeCount(); ++index)
        outline.markDirty(index);
    session.beginBulk().commit();
    return manuscript;
}
