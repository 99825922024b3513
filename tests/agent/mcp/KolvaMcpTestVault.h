// The vault the MCP tests share, built on disk through the session: a work that allows AI
// with two revisions (manuscripts, Setting, Binder, an author note with a child, AI memos
// including a "hiddenFromAi" task under a manuscript with a memo of its own, a memo inside an author note), a second work
// that allows AI, a work that does not, a posting site and a contest.
#pragma once

#include "model/outline/KolvaFixedNodeId.h"
#include "model/outline/KolvaNodeKind.h"
#include "model/outline/KolvaOutlineState.h"
#include "model/records/KolvaNodeAttributeRecords.h"
#include "store/KolvaSessionTestSupport.h"
#include "store/session/KolvaWorkspaceSession.h"
#include "support/KolvaTestTempDir.h"

#include <memory>
#include <stdexcept>
#include <string>

namespace kolva_test {

class McpTestVault {
public:
    using K = KolvaNodeKind::Value;

    McpTestVault() : session(openSession(dir.path()))
    {
        workA = appendNode(rootIndex(outline().worksRootNode()), K::Works, "作品A");
        revisionA1 = firstOfKind(workA, K::Revision);
        draftA = firstOfKind(workA, K::Draft);
        manuscriptsA1 = firstOfKind(revisionA1, K::ManuscriptsRoot);
        settingA1 = firstOfKind(revisionA1, K::Setting);
        binderA1 = firstOfKind(revisionA1, K::Binder);
        manuscript1 = appendNode(manuscriptsA1, K::Manuscript, "第一話");
        manuscript2 = appendNode(manuscriptsA1, K::Manuscript, "第二話");
        settingEntry = firstOfKindAfter(settingA1);
        binderItem = appendNode(binderA1, K::Generic, "構想メモ");
        note = appendNode(binderA1, K::Note, "作者ノート");
        noteChild = appendNode(note, K::Note, "ノートの子");
        memo = appendNode(manuscript1, K::AgentsNote, "検討");
        hiddenTask = appendNode(manuscript1, K::AgentsTask, "隠すタスク");
        underHidden = appendNode(hiddenTask, K::AgentsNote, "隠すタスクの子");
        memoChild = appendNode(memo, K::AgentsNote, "検討の子");
        memoInRevision = appendNode(firstOfKind(revisionA1, K::VirtualAgentRoot), K::AgentsOrder, "AIオーダー");
        memoInNote = appendNode(note, K::AgentsNote, "ノート内のメモ");
        revisionA2 = session->insertChild(draftA, record(K::Revision, "第二稿"), 1);
        manuscriptsA2 = firstOfKind(revisionA2, K::ManuscriptsRoot);
        manuscriptA2 = appendNode(manuscriptsA2, K::Manuscript, "第二稿の一話");

        workB = appendNode(rootIndex(outline().worksRootNode()), K::Works, "作品B");
        manuscriptB = appendNode(firstOfKind(workB, K::ManuscriptsRoot), K::Manuscript, "B一話");
        workClosed = appendNode(rootIndex(outline().worksRootNode()), K::Works, "非公開作品");
        manuscriptClosed = appendNode(firstOfKind(workClosed, K::ManuscriptsRoot), K::Manuscript, "非公開一話");

        postingSite = appendNode(fixed(KolvaFixedNodeId::PostingSiteRoot), K::PostingSite, "投稿サイト");
        kobo = appendNode(fixed(KolvaFixedNodeId::KoboRoot), K::Kobo, "公募");
        generic = appendNode(rootIndex(outline().genericRootNode()), K::Generic, "汎用メモ");

        allowAi(workA, true);
        allowAi(workB, true);
        allowAi(workClosed, false);
        KolvaAgentMemoAttribute hidden;
        hidden.nodeId = outline().getNode(hiddenTask).m_data.m_nodeId;
        hidden.status = "hiddenFromAi";
        session->setAgentMemoAttribute(hiddenTask, hidden);
    }

    uint32_t rootIndex(const KolvaOutlineNode& node) { return outline().indexOf(node.m_data.m_nodeId); }
    KolvaOutlineState& outline() { return *session->outlineState(); }
    GUID idOf(uint32_t index) { return outline().getNode(index).m_data.m_nodeId; }
    std::string nameOf(uint32_t index) { return outline().getNode(index).name(); }

    static KolvaOutlineNodeData record(uint32_t kind, const std::string& name)
    {
        return KolvaOutlineNodeData(KolvaNodeType::User, kind, s_newGuid(), false, name);
    }
    uint32_t appendNode(uint32_t parent, uint32_t kind, const std::string& name)
    {
        return session->appendChild(parent, record(kind, name));
    }
    uint32_t fixed(const GUID& id) { return outline().indexOf(id); }
    // The first descendant of that kind, pre-order.
    uint32_t firstOfKind(uint32_t root, uint32_t kind)
    {
        if (root == kNoNodeIndex)
            throw std::runtime_error("fixture: no root for kind " + std::to_string(kind));
        const KolvaOutlineNode node = outline().getNode(root);
        for (uint32_t child : node.children()) {
            if (outline().getNode(child).kind() == kind)
                return child;
            const uint32_t below = firstOfKind(child, kind);
            if (below != kNoNodeIndex)
                return below;
        }
        return kNoNodeIndex;
    }
    // A Setting child the outline created, or a new Generic one.
    uint32_t firstOfKindAfter(uint32_t setting)
    {
        const KolvaOutlineNode node = outline().getNode(setting);
        const auto& children = node.children();
        if (!children.empty())
            return children.front();
        return appendNode(setting, K::Generic, "設定メモ");
    }
    void allowAi(uint32_t work, bool allow)
    {
        KolvaWorkSettings settings = session->loadWorkSettings(work);
        settings.allowAi = allow;
        session->saveWorkSettings(work, settings);
    }

    // Nodes outside the work that denies AI but speaking for it: its revision published as
    // "非公開の公開原稿", registered on the posting site and entered in the contest (both
    // nodes carry the published manuscript's name). Only the tests that need them call this.
    void tieNodesToClosedWork()
    {
        closedRevision = firstOfKind(workClosed, K::Revision);
        publishedClosed = session->addPublishedRevision(outline().publishedRootOf(workClosed), closedRevision, 0);
        session->renameNode(publishedClosed, "非公開の公開原稿");
        auto bulk = session->beginBulk();
        // Entered while still unpublished (the contest's default route), then registered.
        outline().applyToKobo(kobo, kNoNodeIndex, publishedClosed);
        outline().registerToPostingSite(postingSite, publishedClosed);
        bulk.commit();
        registrationClosed = outline().findPostingRegistrationNode(postingSite, publishedClosed);
        entryClosed = outline().findKoboEntryNode(kobo, publishedClosed);
        if (registrationClosed == kNoNodeIndex || entryClosed == kNoNodeIndex)
            throw std::runtime_error("fixture: the registration or the entry was not made");
    }

    KolvaTestTempDir dir;
    std::unique_ptr<KolvaWorkspaceSession> session;
    uint32_t closedRevision = kNoNodeIndex, publishedClosed = kNoNodeIndex, registrationClosed = kNoNodeIndex,
             entryClosed = kNoNodeIndex;
    uint32_t workA, draftA, revisionA1, manuscriptsA1, settingA1, binderA1, manuscript1, manuscript2, settingEntry,
        binderItem, note, noteChild, memo, hiddenTask, underHidden, memoChild, memoInRevision, memoInNote, revisionA2,
        manuscriptsA2, manuscriptA2, workB, manuscriptB, workClosed, manuscriptClosed, postingSite, kobo, generic;
};

} // namespace kolva_test
