// The Narou-notation reader (line splitting, separators, sections, values and their
// messages, strict UTF-8, the folder walk and its order) and the import into a real vault.
#include "io/import/KolvaNarouTextImporter.h"

#include "io/import/KolvaImportTestSupport.h"
#include "model/outline/IProgress.h"
#include "store/KolvaSessionTestSupport.h"
#include "support/KolvaTestTempDir.h"

#include <gtest/gtest.h>

#include <filesystem>

using namespace kolva_test;
namespace fs = std::filesystem;

namespace {

using K = KolvaNodeKind::Value;

// One expected episode of a parse case; a null chapter stands for an episode without a chapter
// name, and the loop compares both sides through the "(none)" placeholder.
struct EpisodeExpectation {
    const char* chapter; // nullptr: none
    const char* title;
    const char* body;
};

// A row of the parse table: the name feeds SCOPED_TRACE, and the episodes are checked only when
// error is null; when error is set, only the thrown message is compared.
struct ParseCase {
    const char* name;
    std::string text;
    const char* error; // nullptr: parses
    std::vector<EpisodeExpectation> episodes;
};

// Shared title section, so every successful case can expect the work title "星の話"; when no episode
// title is given (for example NotSeparators), the episode takes this work title.
const std::string kHeader = s_lines({"【タイトル】", "星の話"});

TEST(KolvaNarouTextReaderTest, ParsesTheNotation)
{
    // Separators accept any dash count, spacing and leading zeros ("003"); lines without a leading
    // dash, a 25-digit number, text after the dashes or no number stay body text. Before the next
    // section, two trailing empty lines are dropped entirely and three leave one newline. The
    // count must be a plain decimal that fits 64 bits, so 18446744073709551616 (2^64) and "1 " are
    // both refused. A header with a trailing space is ordinary content.
    const ParseCase cases[] = {
        {"SeparatorForms",
         kHeader + s_lines({"-------- エピソード1開始 --------", "【エピソードタイトル】", "一話", "【本文】", "本文一",
                            "--エピソード2開始--", "【エピソードタイトル】", "二話", "【本文】", "本文二",
                            "- エピソード003開始    ---", "【エピソードタイトル】", "三話", "【本文】", "本文三"}),
         nullptr,
         {{nullptr, "一話", "本文一"}, {nullptr, "二話", "本文二"}, {nullptr, "三話", "本文三"}}},
        {"NotSeparators",
         kHeader + s_lines({"【本文】", "エピソード3開始 ---", "--エピソード1234567890123456789012345開始--",
                            "--エピソード3開始--x", "--エピソード開始--"}),
         nullptr,
         {{nullptr, "星の話",
           "エピソード3開始 ---\n--エピソード1234567890123456789012345開始--\n--エピソード3開始--x\n--エピソード開始--"}}},
        {"ChapterLabel",
         kHeader + s_lines({"【第1章】", "", "序章", "【エピソードタイトル】", "一話", "【本文】", "【第章】", "本文"}),
         nullptr,
         {{"序章", "一話", "【第章】\n本文"}}},
        {"CrLfAndNoFinalLineFeed", "【タイトル】\r\n星の話\r\n【本文】\r\n一行\r\n二行\r", nullptr,
         {{nullptr, "星の話", "一行\n二行"}}},
        {"DisclaimerEndsTheText", kHeader + s_lines({"【本文】", "本文", "【免責事項】", "【本文】", "後の本文"}),
         nullptr,
         {{nullptr, "星の話", "本文"}}},
        {"BodyKeepsOneOfThreeTrailingEmptyLines",
         kHeader + s_lines({"【本文】", "本文", "", "", "", "【後書き】", "後"}), nullptr,
         {{nullptr, "星の話", "本文\n"}}},
        {"BodyKeepsNoneOfTwoTrailingEmptyLines", kHeader + s_lines({"【本文】", "本文", "", "", "【後書き】", "後"}),
         nullptr,
         {{nullptr, "星の話", "本文"}}},
        {"SpacesAreContent", kHeader + s_lines({"【本文】", " 字下げ ", "　"}), nullptr,
         {{nullptr, "星の話", " 字下げ \n　"}}},
        {"CountMatches",
         s_lines({"【タイトル】", "星の話", "【掲載エピソード数】", "1", "--エピソード1開始--", "【エピソードタイトル】", "一話",
                  "【本文】", "x"}),
         nullptr,
         {{nullptr, "一話", "x"}}},
        {"EmptyText", "", "本文がありません。", {}},
        {"NoEpisodeHeader", kHeader, "本文がありません。", {}},
        {"HeaderWithTrailingBlankIsContent", s_lines({"【タイトル】 ", "星の話", "【本文】", "x"}),
         "タイトルがありません。", {}},
        {"EmptyTitle", s_lines({"【タイトル】", "", "【本文】", "x"}), "タイトルが空です。", {}},
        {"EmptyChapter", kHeader + s_lines({"【第1章】", "", "【本文】", "x"}), "章名が空です。", {}},
        {"EmptyEpisodeTitle", kHeader + s_lines({"【エピソードタイトル】", "【本文】", "x"}),
         "エピソードタイトルが空です。", {}},
        {"SeparatedEpisodeWithoutTitle", kHeader + s_lines({"--エピソード1開始--", "【本文】", "x"}),
         "エピソードタイトルがありません。", {}},
        {"EpisodeWithoutBody", kHeader + s_lines({"--エピソード1開始--", "【エピソードタイトル】", "一話"}),
         "本文がありません。", {}},
        {"CountWithTrailingBlank", s_lines({"【タイトル】", "星の話", "【掲載エピソード数】", "1 ", "【本文】", "x"}),
         "掲載エピソード数が数値ではありません。", {}},
        {"CountBeyond64Bits",
         s_lines({"【タイトル】", "星の話", "【掲載エピソード数】", "18446744073709551616", "【本文】", "x"}),
         "掲載エピソード数が数値ではありません。", {}},
        {"EmptyCount", s_lines({"【タイトル】", "星の話", "【掲載エピソード数】", "", "【本文】", "x"}),
         "掲載エピソード数が空です。", {}},
        {"CountDiffers", s_lines({"【タイトル】", "星の話", "【掲載エピソード数】", "2", "【本文】", "x"}),
         "掲載エピソード数と実際のエピソード数が一致しません。", {}},
    };
    // Each case runs under its own trace, so a failure names the row that broke.
    for (const ParseCase& c : cases) {
        SCOPED_TRACE(c.name);
        KolvaNarouWork work;
        // s_error runs the lambda and returns the thrown message, or an empty string when nothing
        // is thrown.
        const std::string error = s_error([&] { work = KolvaNarouTextImporter::parseText(c.text); });
        // Refused input has no episodes worth comparing, so only the message is checked.
        if (c.error) {
            EXPECT_EQ(error, c.error);
            continue;
        }
        ASSERT_EQ(error, "");
        EXPECT_EQ(work.title, "星の話");
        // ASSERT rather than EXPECT, so the index loop below never reads past the parsed episodes.
        ASSERT_EQ(work.episodes.size(), c.episodes.size());
        for (size_t i = 0; i < c.episodes.size(); ++i) {
            const KolvaNarouEpisode& episode = work.episodes[i];
            // value_or turns an absent chapter name into the same placeholder the table uses for
            // null, and prints a readable mismatch.
            EXPECT_EQ(episode.chapterName.value_or("(none)"), c.episodes[i].chapter ? c.episodes[i].chapter : "(none)");
            EXPECT_EQ(episode.title, c.episodes[i].title);
            EXPECT_EQ(episode.body, c.episodes[i].body);
        }
    }
}

// Lines before the first header are skipped. The metadata keeps every header section up to 【本文】,
// including unknown labels, but without the blank line after 星の話. Sections after the body become
// extra sections in file order, and trailing blank lines are dropped from them.
TEST(KolvaNarouTextReaderTest, MetaTextAndExtraSectionsKeepTheirLines)
{
    const KolvaNarouWork work = KolvaNarouTextImporter::parseText(
        s_lines({"読み飛ばす行", "【タイトル】", "星の話", "", "【作者名】", "作者", "【未知の項目】", "値", "【本文】", "本文",
                 "【後書き】", "あとがき", "", "【フリーメモ】", "", "【前書き】", "まえがき"}));
    EXPECT_EQ(work.metaText, "【タイトル】\n星の話\n【作者名】\n作者\n【未知の項目】\n値");
    ASSERT_EQ(work.episodes.size(), 1u);
    const std::vector<KolvaNarouSection>& extras = work.episodes[0].extraSections;
    // Three sections in file order: 後書き, フリーメモ with no lines left after its blank, and 前書き even
    // though it comes after the body.
    ASSERT_EQ(extras.size(), 3u);
    EXPECT_EQ(extras[0].label, "後書き");
    EXPECT_EQ(extras[0].lines, std::vector<std::string>{"あとがき"});
    EXPECT_EQ(extras[1].label, "フリーメモ");
    EXPECT_TRUE(extras[1].lines.empty());
    EXPECT_EQ(extras[2].label, "前書き");
}

// Each byte sequence goes to its own file; a null text means the single refusal message is
// expected, and a leading byte-order mark is stripped rather than kept.
TEST(KolvaNarouTextReaderTest, ReadsStrictUtf8Only)
{
    KolvaTestTempDir dir;
    struct Utf8Case {
        const char* name;
        std::string bytes;
        const char* text; // nullptr: refused
    };
    const Utf8Case cases[] = {
        {"Plain", "本文", "本文"},
        {"ByteOrderMarkDropped", "\xEF\xBB\xBF本文", "本文"},
        {"OnlyByteOrderMark", "\xEF\xBB\xBF", ""},
        {"Empty", "", ""},
        {"FourByteForm", "\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
        {"LoneC0", "a\xC0" "b", nullptr},
        {"OverlongTwoByte", "\xC1\x81", nullptr},
        {"EncodedSurrogate", "\xED\xA0\x80", nullptr},
        {"OverlongThreeByte", "\xE0\x80\xAF", nullptr},
        {"AboveU10FFFF", "\xF4\x90\x80\x80", nullptr},
        {"CutAtTheEnd", "本\xE6\x96", nullptr},
        {"LoneContinuation", "\x80", nullptr},
        {"Latin1", "caf\xE9", nullptr},
    };
    for (const Utf8Case& c : cases) {
        SCOPED_TRACE(c.name);
        // One file per case name, so no case reads bytes left by another.
        const fs::path path = dir / (std::string(c.name) + ".txt");
        s_writeTextFile(path, c.bytes);
        std::string text;
        const std::string error =
            s_error([&] { text = KolvaNarouTextImporter::readUtf8File(KolvaNarouTextFile{path, "", 0, 0}); });
        if (!c.text) {
            EXPECT_EQ(error, "なろう形式テキストファイルはUTF-8として読み込める必要があります。");
            continue;
        }
        EXPECT_EQ(error, "");
        EXPECT_EQ(text, c.text);
    }
    // A file holding only the byte-order mark reads as empty and has no body.
    EXPECT_EQ(s_error([] { KolvaNarouTextImporter::parseText(""); }), "本文がありません。");
}

// The folder mixes .txt files that need natural ordering with other extensions, impression files,
// a subfolder, a folder named like a text file, a loop link and a dangling link. Only regular text
// files are listed, and the extension matches without case (Work.TXT).
TEST(KolvaNarouTextReaderTest, CollectsTextFilesInNaturalOrderWithTheirImpressions)
{
    KolvaTestTempDir dir;
    const fs::path root = dir.path();
    for (const char* name : {"file10.txt", "file2.txt", "file02.txt", "ファイル１０.txt", "ファイル９.txt", "B.txt", "a.txt",
                             "Work.TXT", "notes.md", "README", "Work__impression.txt", "Work_impression.txt",
                             "Orphan_impression.txt"})
        s_writeTextFile(root / name, "x");
    fs::create_directory(root / "sub");
    s_writeTextFile(root / "sub" / "c.txt", "x");
    fs::create_directory(root / "folder.txt");
    // A link back to the chosen folder must not make the walk loop or list files twice.
    fs::create_directory_symlink(root, root / "sub" / "loop");
    fs::create_symlink(root / "missing.txt", root / "dangling.txt");

    const KolvaNarouTextFileSet set = KolvaNarouTextImporter::collectTextFiles(root);
    std::vector<std::string> names;
    for (const KolvaNarouTextFile& file : set.files)
        names.push_back(fs::relative(file.path, root).string());
    EXPECT_EQ(names, (std::vector<std::string>{"a.txt", "B.txt", "file2.txt", "file02.txt", "file10.txt", "sub/c.txt",
                                               "Work.TXT", "ファイル９.txt", "ファイル１０.txt"}));
    // Index 6 is Work.TXT in the expected list above.
    const KolvaNarouTextFile& work = set.files[6];
    EXPECT_TRUE(work.key.ends_with("/work")) << work.key; // the whole path, ASCII letters lower-cased
    EXPECT_GT(work.updatedAt, 0);
    EXPECT_GT(work.createdAt, 0);
    // Both impression spellings, "__impression" and "_impression", attach to Work under its key,
    // in that order, and neither appears in the text list.
    ASSERT_EQ(set.impressionsByKey.count(work.key), 1u);
    std::vector<std::string> impressions;
    for (const KolvaNarouTextFile& file : set.impressionsByKey.at(work.key))
        impressions.push_back(file.path.filename().string());
    EXPECT_EQ(impressions, (std::vector<std::string>{"Work__impression.txt", "Work_impression.txt"}));
    EXPECT_EQ(set.impressionsByKey.size(), 2u) << "the orphan impression is collected but belongs to no text";
}

// A missing path, a regular file and an empty path are all refused with the same message.
TEST(KolvaNarouTextReaderTest, RefusesAPathThatIsNoFolder)
{
    KolvaTestTempDir dir;
    s_writeTextFile(dir / "file.txt", "x");
    for (const fs::path& path : {dir / "missing", dir / "file.txt", fs::path()}) {
        EXPECT_EQ(s_error([&] { KolvaNarouTextImporter::collectTextFiles(path); }), "指定パスが無効です。");
    }
}

// ---- Import ----

class KolvaNarouImportTest : public ::testing::Test {
protected:
    // Source and vault are separate folders under one temporary directory; the session is opened
    // on the vault only.
    void SetUp() override
    {
        m_source = m_dir / "source";
        fs::create_directory(m_source);
        m_vault = m_dir / "vault";
        fs::create_directory(m_vault);
        m_session = openSession(m_vault);
    }
    KolvaOutlineState& outline() { return *m_session->outlineState(); }
    // Index of the generic root; each import appends its own root as the last child here.
    uint32_t generic() { return outline().genericRootNode().m_data.m_index; }
    std::vector<uint32_t> children(uint32_t index) { return outline().getNode(index).children(); }
    std::string name(uint32_t index) { return outline().getNode(index).name(); }
    uint32_t kind(uint32_t index) { return outline().getNode(index).kind(); }
    std::string body(uint32_t index) { return m_session->loadDocument(index).body; }
    // "name(kind)" of each child.
    std::vector<std::string> shape(uint32_t index)
    {
        std::vector<std::string> out;
        for (const uint32_t child : children(index))
            out.push_back(name(child) + "(" + std::to_string(kind(child)) + ")");
        return out;
    }

    // Declared before m_session, so members are destroyed in reverse order and the session closes
    // before the temporary folder object goes away.
    KolvaTestTempDir m_dir;
    fs::path m_source;
    fs::path m_vault;
    std::unique_ptr<KolvaWorkspaceSession> m_session;
};

// Records every callback as a string in call order, so a test can compare the whole sequence at
// once.
struct RecordingProgress : IProgress {
    std::vector<std::string> calls;
    void setMaximum(uint64_t maximum) override { calls.push_back("max " + std::to_string(maximum)); }
    void setDescription(const std::string& text) override { calls.push_back(text); }
    void setProgress(uint64_t current) override { calls.push_back("at " + std::to_string(current)); }
};

// Episode 2 opens chapter 旅立ち and episode 3, which has no chapter label, still lands under it.
// Episode 2's empty 【後書き】 makes no node, so 一話 ends up with only its 前書き child.
TEST_F(KolvaNarouImportTest, BuildsTheWorkTree)
{
    s_writeTextFile(m_source / "星.txt",
                    s_lines({"【タイトル】", "星の話", "【作者名】", "作者", "--エピソード1開始--", "【エピソードタイトル】", "前日",
                             "【本文】", "前の本文", "--エピソード2開始--", "【第1章】", "旅立ち", "【エピソードタイトル】", "一話",
                             "【前書き】", "まえ", "【本文】", "本文一", "【後書き】", "", "--エピソード3開始--",
                             "【エピソードタイトル】", "二話", "【本文】", "本文二"}));
    s_writeTextFile(m_source / "星__impression.txt", "感想一\n【免責事項】\n消える");
    s_writeTextFile(m_source / "星_impression.txt", "\n");
    s_writeTextFile(m_source / "星_2_impression.txt", "よそ");
    RecordingProgress progress;
    KolvaNarouTextImporter::importFolder(m_session.get(), m_source, &progress);
    // "max 1" counts the one text file; the three impression files are not part of the maximum.
    EXPECT_EQ(progress.calls, (std::vector<std::string>{"なろう形式テキストを収集中...", "max 1", "文書を保存しています...",
                                                        "at 1"}));

    // Closing and reopening makes every check below read committed data.
    m_session.reset();
    m_session = openSession(m_vault);
    const uint32_t root = children(generic()).back();
    EXPECT_EQ(outline().getNode(root).m_data.m_isExpand, 0);
    EXPECT_EQ(shape(root), std::vector<std::string>{"星の話(24)"});
    const uint32_t work = children(root)[0];
    // Meta node first, then episodes without a chapter directly under the work, then one node per
    // chapter holding its episodes.
    EXPECT_EQ(shape(work), (std::vector<std::string>{"作品メタ(23)", "前日(24)", "旅立ち(24)"}));
    EXPECT_EQ(body(children(work)[0]), "【タイトル】\n星の話\n【作者名】\n作者");
    const uint32_t first = children(work)[1];
    EXPECT_EQ(body(first), "前の本文");
    EXPECT_EQ(shape(first), std::vector<std::string>{"感想(23)"});
    // The impression body stops before 【免責事項】, and 前日 gets only this one impression node.
    EXPECT_EQ(body(children(first)[0]), "感想一");
    const uint32_t chapter = children(work)[2];
    EXPECT_EQ(shape(chapter), (std::vector<std::string>{"一話(24)", "二話(24)"}));
    EXPECT_EQ(shape(children(chapter)[0]), std::vector<std::string>{"前書き(23)"});
    EXPECT_EQ(body(children(chapter)[1]), "本文二");
    // The file's times reach the documents, the character count the outline.
    const KolvaDocument document = m_session->loadDocument(first);
    EXPECT_GT(document.createdAt.value_or(0), 0);
    EXPECT_GT(document.updatedAt.value_or(0), 0);
    // "本文二" counts as 3, not its 9 UTF-8 bytes, so the count is in characters.
    EXPECT_EQ(outline().nodeMetrics(children(chapter)[1]).ownCharCount, 3u);
}

// A folder with no text files still commits one empty root under the generic root; a null session
// is refused with its own message.
TEST_F(KolvaNarouImportTest, AFolderWithoutTextFilesLeavesAnEmptyRoot)
{
    s_writeTextFile(m_source / "notes.md", "x");
    const size_t before = children(generic()).size();
    KolvaNarouTextImporter::importFolder(m_session.get(), m_source, nullptr);
    ASSERT_EQ(children(generic()).size(), before + 1);
    EXPECT_TRUE(children(children(generic()).back()).empty());
    EXPECT_EQ(s_error([&] { KolvaNarouTextImporter::importFolder(nullptr, m_source, nullptr); }),
              "保管庫が開かれていません。");
}

} // namespace
