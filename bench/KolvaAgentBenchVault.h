// A vault on disk with one work whose author allows AI, for the agent tools' benchmarks;
// each benchmark grows its own outline under the work's revision.
#pragma once

#include "model/outline/KolvaNodeKind.h"
#include "store/session/KolvaWorkspaceSession.h"
#include "support/KolvaTestTempDir.h"

#include <memory>
#include <string>

struct KolvaAgentBenchVault {
    using K = KolvaNodeKind::Value;

    KolvaAgentBenchVault()
    {
        session = KolvaWorkspaceSession::open(dir.path(), "Sorvandel");
        KolvaOutlineState& outline = *session->outlineState();
        const uint32_t worksRoot = outline.indexOf(outline.worksRootNode().m_data.m_nodeId);
        work = append(worksRoot, K::Works, "作品");
        revision = firstOfKind(work, K::Revision);
        KolvaWorkSettings settings = session->loadWorkSettings(work);
        settings.allowAi = true;
        session->saveWorkSettings(work, settings);
    }

    uint32_t append(uint32_t parent, uint32_t kind, const std::string& name)
    {
        return session->appendChild(parent, KolvaOutlineNodeData(KolvaNodeType::User, kind, s_newGuid(), false, name));
    }
    // The first node of the kind below root, depth first.
    uint32_t firstOfKind(uint32_t root, uint32_t kind)
    {
        const KolvaOutlineNode node = session->outlineState()->getNode(root);
        for (uint32_t child : node.children()) {
            if (session->outlineState()->getNode(child).kind() == kind)
                return child;
            const uint32_t below = firstOfKind(child, kind);
            if (below != kNoNodeIndex)
                return below;
        }
        return kNoNodeIndex;
    }
    GUID idOf(uint32_t index) { return session->outlineState()->getNode(index).m_data.m_nodeId; }

    KolvaTestTempDir dir;
    std::unique_ptr<KolvaWorkspaceSession> session;
    uint32_t work = kNoNodeIndex;
    uint32_t revision = kNoNodeIndex;
};
