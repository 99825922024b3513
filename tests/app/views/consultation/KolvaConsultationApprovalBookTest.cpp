// The record of held tool calls the consultation view showed the page: what a later grant
// is checked against.
#include "views/consultation/KolvaConsultationApprovalBook.h"

#include <gtest/gtest.h>

using nlohmann::json;

TEST(KolvaConsultationApprovalBook, RecordsHeldCallsPerProviderAndApprovalId)
{
    KolvaConsultationApprovalBook book;
    // The book keys each entry by provider and approval id together, so approval id "1" under
    // codex and approval id "1" under claude are two separate entries.
    book.record("codex", {{"approvalId", "1"}, {"requiredScope", "revision_all"}, {"targetNode", {{"nodeId", "n1"}}}});
    book.record("claude", {{"approvalId", "1"}, {"requiredScope", "external_work"}, {"targetNode", {{"nodeId", "n2"}}}});
    // Nothing is held without an approval id; wrong member types read as empty.
    book.record("codex", {{"requiredScope", "binder_only"}});
    book.record("codex", {{"approvalId", 7}});
    // An array instead of an object is not held either.
    book.record("codex", json::array());
    // This call is held under approval id "3". The number given as requiredScope and the plain
    // string given as targetNode both read back as empty strings.
    book.record("lmstudio", {{"approvalId", "3"}, {"requiredScope", 5}, {"targetNode", "n3"}});
    // The three held entries are codex "1", claude "1" and lmstudio "3".
    EXPECT_EQ(book.size(), 3u);

    const auto codex = book.find("codex", "1");
    ASSERT_TRUE(codex);
    EXPECT_EQ(codex->requiredScope, "revision_all");
    EXPECT_EQ(codex->targetNodeId, "n1");
    const auto claude = book.find("claude", "1");
    ASSERT_TRUE(claude);
    EXPECT_EQ(claude->requiredScope, "external_work");
    const auto lmstudio = book.find("lmstudio", "3");
    ASSERT_TRUE(lmstudio);
    EXPECT_EQ(lmstudio->requiredScope, "");
    EXPECT_EQ(lmstudio->targetNodeId, "");
    EXPECT_FALSE(book.find("codex", "2"));
    // A lookup needs both keys to match: approval id "1" exists only under other providers.
    EXPECT_FALSE(book.find("lmstudio", "1"));

    // A second notice of the same call replaces the first.
    book.record("codex", {{"approvalId", "1"}, {"requiredScope", "binder_only"}});
    EXPECT_EQ(book.find("codex", "1")->requiredScope, "binder_only");
    EXPECT_EQ(book.size(), 3u);

    // Forgetting removes only the codex entry for "1"; the claude entry for "1" is untouched.
    book.forget("codex", "1");
    EXPECT_FALSE(book.find("codex", "1"));
    EXPECT_TRUE(book.find("claude", "1"));
    book.clear();
    EXPECT_EQ(book.size(), 0u);
}

TEST(KolvaConsultationApprovalBook, OldestNoticesGoFirstBeyondTheLimit)
{
    KolvaConsultationApprovalBook book;
    const size_t total = KolvaConsultationApprovalBook::kMaxNotices + 5;
    for (size_t i = 0; i < total; ++i)
        book.record("codex", {{"approvalId", std::to_string(i)}, {"requiredScope", "revision_all"}});
    EXPECT_EQ(book.size(), KolvaConsultationApprovalBook::kMaxNotices);
    // Ids 0 through kMaxNotices+4 are recorded. The five oldest, 0 to 4, are evicted, so "4" is
    // gone while "5" and the newest id remain.
    EXPECT_FALSE(book.find("codex", "4"));
    EXPECT_TRUE(book.find("codex", "5"));
    EXPECT_TRUE(book.find("codex", std::to_string(total - 1)));
}
