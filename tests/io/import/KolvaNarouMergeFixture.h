// A real vault with a posting site whose registration "星の話" links to a revision holding
// manuscripts: "一話" at the top, "二話" inside the folder "第二部", and an empty chapter
// folder "旅立ち", all committed. Shared by the merge tests and the importers' atomicity table.
#pragma once

#include "store/KolvaSessionTestSupport.h"
#include "support/KolvaTestTempDir.h"

#include <filesystem>
#include <gtest/gtest.h>

namespace kolva_test {

// SetUp leaves a committed vault: a posting site registering a published revision renamed 星の話,
// whose manuscripts hold 一話, 第二部/二話 and the empty folder 旅立ち. The merge tests match their Narou
// title against that name.
class KolvaNarouMergeFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_source = m_dir / "source";
        std::filesystem::create_directory(m_source);
        m_vault = m_dir / "vault";
        std::filesystem::create_directory(m_vault);
        m_session = openSession(m_vault);
        KolvaOutlineState& o = outline();
        // Draft, Revision and Published are looked up below this node, not appended by SetUp.
        const uint32_t works = append(o.worksRootNode().m_data.m_index, KolvaNodeKind::Works, "作品");
        m_site = append(o.indexOf(KolvaFixedNodeId::PostingSiteRoot), KolvaNodeKind::PostingSite, "サイト");
        const uint32_t draft = childOfKind(works, KolvaNodeKind::Draft);
        const uint32_t revision = childOfKind(draft, KolvaNodeKind::Revision);
        m_manuscripts = o.manuscriptsRootOf(revision);
        // Publishes the draft's revision and registers it on the site, so the site has exactly one
        // registration.
        const uint32_t published = m_session->addPublishedRevision(childOfKind(works, KolvaNodeKind::Published),
                                                                   revision, 0);
        o.registerToPostingSite(m_site, published);
        o.rename(published, "星の話");
        m_first = append(m_manuscripts, KolvaNodeKind::Manuscript, "一話");
        // The count passed is the body's character count, four for 古い一話.
        m_session->saveDocument(id(m_first), "古い一話", 4);
        const uint32_t part = append(m_manuscripts, KolvaNodeKind::ManuscriptsFolder, "第二部");
        m_second = append(part, KolvaNodeKind::Manuscript, "二話");
        m_session->saveDocument(id(m_second), "古い二話", 4);
        m_chapter = append(m_manuscripts, KolvaNodeKind::ManuscriptsFolder, "旅立ち");
    }

    KolvaOutlineState& outline() { return *m_session->outlineState(); }
    // GUIDs survive a reopen; node indices are re-resolved from them.
    GUID id(uint32_t index) { return outline().getNode(index).m_data.m_nodeId; }
    uint32_t append(uint32_t parent, uint32_t kind, const std::string& name)
    {
        return m_session->appendChild(parent,
                                      KolvaOutlineNodeData(KolvaNodeType::User, kind, s_newGuid(), false, name));
    }
    uint32_t childOfKind(uint32_t parent, uint32_t kind)
    {
        const KolvaOutlineNode node = outline().getNode(parent);
        for (const uint32_t child : node.children()) {
            if (outline().getNode(child).kind() == kind)
                return child;
        }
        // kNoNodeIndex when no child has that kind; childNamed below works the same way.
        return kNoNodeIndex;
    }
    std::vector<std::string> childNames(uint32_t index)
    {
        std::vector<std::string> names;
        const KolvaOutlineNode node = outline().getNode(index);
        for (const uint32_t child : node.children())
            names.push_back(outline().getNode(child).name());
        return names;
    }
    uint32_t childNamed(uint32_t parent, const std::string& name)
    {
        const KolvaOutlineNode node = outline().getNode(parent);
        for (const uint32_t child : node.children()) {
            if (outline().getNode(child).name() == name)
                return child;
        }
        return kNoNodeIndex;
    }
    std::string body(uint32_t index) { return m_session->loadDocument(index).body; }
    // Reopens the vault and finds the fixture's nodes again by identifier.
    void reopen()
    {
        // The GUIDs are read before reset, because lookups need the open session. After reopening,
        // each index is found again from its GUID.
        const GUID site = id(m_site), manuscripts = id(m_manuscripts), first = id(m_first), second = id(m_second),
                   chapter = id(m_chapter);
        m_session.reset();
        m_session = openSession(m_vault);
        m_site = outline().indexOf(site);
        m_manuscripts = outline().indexOf(manuscripts);
        m_first = outline().indexOf(first);
        m_second = outline().indexOf(second);
        m_chapter = outline().indexOf(chapter);
    }

    KolvaTestTempDir m_dir;
    std::filesystem::path m_source;
    std::filesystem::path m_vault;
    std::unique_ptr<KolvaWorkspaceSession> m_session;
    uint32_t m_site = kNoNodeIndex;
    uint32_t m_manuscripts = kNoNodeIndex;
    uint32_t m_first = kNoNodeIndex;
    uint32_t m_second = kNoNodeIndex;
    uint32_t m_chapter = kNoNodeIndex;
};

} // namespace kolva_test
