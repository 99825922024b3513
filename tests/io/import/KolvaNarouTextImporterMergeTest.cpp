// The Narou merge into a posting-site registration over a real vault: replaced bodies with
// their バックアップ notes, new episodes and chapter folders, the report of rewritten
// episodes, and the registration lookup's messages.
#include "io/import/KolvaNarouTextImporter.h"

#include "io/import/KolvaImportTestSupport.h"
#include "io/import/KolvaNarouMergeFixture.h"

using namespace kolva_test;

namespace {

class KolvaNarouMergeTest : public KolvaNarouMergeFixture {};

// Episode 1 changes, 2 is unchanged, 3 names the existing chapter 旅立ち and carries a 後書き, 4 follows
// into that chapter, 5 opens the new chapter 新章, and 6 repeats title 五話 with a new body.
TEST_F(KolvaNarouMergeTest, UpdatesExistingEpisodesAndAddsNewOnes)
{
    s_writeTextFile(m_source / "星.txt",
                    s_lines({"【タイトル】", "星の話", "--エピソード1開始--", "【エピソードタイトル】", "一話", "【本文】",
                             "新しい一話", "--エピソード2開始--", "【エピソードタイトル】", "二話", "【本文】", "古い二話",
                             "--エピソード3開始--", "【第1章】", "旅立ち", "【エピソードタイトル】", "三話", "【後書き】",
                             "あと", "【本文】", "三話本文", "--エピソード4開始--", "【エピソードタイトル】", "四話",
                             "【本文】", "四話本文", "--エピソード5開始--", "【第2章】", "新章", "【エピソードタイトル】",
                             "五話", "【本文】", "五", "--エピソード6開始--", "【エピソードタイトル】", "五話", "【本文】",
                             "五の改稿"}));
    s_writeTextFile(m_source / "星_impression.txt", "よかった");
    const KolvaDocument oldFirst = m_session->loadDocument(m_first);

    const std::vector<uint32_t> rewritten =
        KolvaNarouTextImporter::mergeIntoPostingSite(m_session.get(), m_site, m_source, nullptr);
    // Two bodies were replaced, 一話 first; an unchanged body is not reported.
    EXPECT_EQ(rewritten.size(), 2u);
    EXPECT_EQ(rewritten.at(0), m_first);

    reopen();
    EXPECT_EQ(body(m_first), "新しい一話");
    // "新しい一話" is five characters, so the count is characters, not UTF-8 bytes.
    EXPECT_EQ(outline().nodeMetrics(m_first).ownCharCount, 5u);
    EXPECT_EQ(childNames(m_first), (std::vector<std::string>{"バックアップ", "感想"}));
    const KolvaDocument backup = m_session->loadDocument(childNamed(m_first, "バックアップ"));
    EXPECT_EQ(backup.body, "古い一話");
    // The backup keeps the replaced document's times, not the merge's.
    EXPECT_EQ(backup.createdAt, oldFirst.createdAt);
    EXPECT_EQ(backup.updatedAt, oldFirst.updatedAt);
    EXPECT_EQ(body(childNamed(m_first, "感想")), "よかった");
    // An unchanged body is left alone, in its nested folder.
    EXPECT_TRUE(childNames(m_second).empty());
    // The existing chapter folder takes 三話 and the following 四話; a new one takes 五話,
    // whose second version replaced the first with a backup.
    EXPECT_EQ(childNames(m_manuscripts), (std::vector<std::string>{"一話", "第二部", "旅立ち", "新章"}));
    EXPECT_EQ(childNames(m_chapter), (std::vector<std::string>{"三話", "四話"}));
    EXPECT_EQ(childNames(childNamed(m_chapter, "三話")), std::vector<std::string>{"後書き"});
    const uint32_t fifth = childNamed(childNamed(m_manuscripts, "新章"), "五話");
    EXPECT_EQ(body(fifth), "五の改稿");
    EXPECT_EQ(body(childNamed(fifth, "バックアップ")), "五");
    EXPECT_EQ(outline().getNode(fifth).kind(), KolvaNodeKind::Manuscript);
}

TEST_F(KolvaNarouMergeTest, RemergingAnUnchangedFolderOnlyAddsImpressions)
{
    s_writeTextFile(m_source / "星.txt",
                    s_lines({"【タイトル】", "星の話", "【エピソードタイトル】", "一話", "【本文】", "古い一話"}));
    // The double-underscore impression name still yields a 感想 note.
    s_writeTextFile(m_source / "星__impression.txt", "二度目");
    for (int run = 0; run < 2; ++run)
        EXPECT_TRUE(KolvaNarouTextImporter::mergeIntoPostingSite(m_session.get(), m_site, m_source, nullptr).empty());
    // Impressions are not deduplicated: each of the two runs added one, while the unchanged body
    // produced no rewrite.
    EXPECT_EQ(childNames(m_first), (std::vector<std::string>{"感想", "感想"}));
    EXPECT_EQ(body(m_first), "古い一話");
}

TEST_F(KolvaNarouMergeTest, RegistrationLookupNamesWhatItSearched)
{
    // The message names the body file as the source folder joined with "/星.txt".
    const std::string source = m_source.string() + "/星.txt";
    s_writeTextFile(m_source / "星.txt", s_lines({"【タイトル】", "月の話", "【本文】", "x"}));
    auto merge = [&](uint32_t site) {
        return s_error([&] { KolvaNarouTextImporter::mergeIntoPostingSite(m_session.get(), site, m_source, nullptr); });
    };
    EXPECT_EQ(merge(m_site), "なろう形式テキストの【タイトル】と一致する投稿サイト登録ノードが見つかりません。\n"
                             "探したタイトル: 「月の話」\n対象投稿サイト: 「サイト」\n本文ファイル: " +
                                 source + "\n候補(1件): 「星の話」");

    const uint32_t empty = append(outline().indexOf(KolvaFixedNodeId::PostingSiteRoot), KolvaNodeKind::PostingSite,
                                  "空のサイト");
    // A site with no registrations lists its candidates as なし.
    EXPECT_TRUE(merge(empty).ends_with("本文ファイル: " + source + "\n候補: なし"));

    // Twenty-five registrations: twenty are named, the rest counted.
    const uint32_t published = outline().getNode(outline().getNode(m_site).children()[0]).m_data.m_linkTo;
    const uint32_t revision = outline().resolveLink(published);
    const uint32_t publishedFolder = outline().getNode(published).m_data.m_parent;
    for (int i = 2; i <= 25; ++i) {
        const uint32_t more = m_session->addPublishedRevision(publishedFolder, revision, 0);
        outline().registerToPostingSite(m_site, more);
        outline().rename(more, "作品" + std::to_string(i));
    }
    std::string expected = "候補(25件): 「星の話」";
    for (int i = 2; i <= 20; ++i)
        expected += ", 「作品" + std::to_string(i) + "」";
    // Twenty names are listed and the remaining five are counted.
    expected += ", ... 他5件";
    EXPECT_TRUE(merge(m_site).ends_with(expected)) << merge(m_site);

    // Two registrations named like the title: refused, even though both lead to a revision.
    outline().rename(published, "月の話");
    // Renames the second registration's target, so two registrations now share the title 月の話.
    outline().rename(outline().getNode(outline().getNode(m_site).children()[1]).m_data.m_linkTo, "月の話");
    EXPECT_EQ(merge(m_site), "なろう形式テキストの【タイトル】と一致する投稿サイト登録ノードが複数あります。\n"
                             "タイトル: 「月の話」\n対象投稿サイト: 「サイト」\n本文ファイル: " +
                                 source);
    // A manuscript node is not a posting site.
    EXPECT_EQ(merge(m_first), "なろう形式マージの対象は投稿サイトエンティティである必要があります。");
}

TEST_F(KolvaNarouMergeTest, AFolderWithoutTextFilesMergesNothingWhateverTheNode)
{
    // With no text files even a non-site node merges nothing without error; only a null session is
    // refused.
    EXPECT_TRUE(KolvaNarouTextImporter::mergeIntoPostingSite(m_session.get(), m_first, m_source, nullptr).empty());
    EXPECT_EQ(s_error([&] { KolvaNarouTextImporter::mergeIntoPostingSite(nullptr, m_site, m_source, nullptr); }),
              "保管庫が開かれていません。");
}

} // namespace
