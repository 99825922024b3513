// The manuscript output job over a real vault: headings and grouping of the collection,
// its refusals, the option mapping, the output name (sanitised, cut to fit 255 bytes,
// unique) and whole runs whose EPUB passes epubcheck and whose ODT LibreOffice reads.
#include "io/KolvaManuscriptOutputJob.h"

#include "io/KolvaIoTestSupport.h"
#include "io/KolvaOutputTestSupport.h"
#include "support/KolvaOutlineBuilder.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fcntl.h>
#include <regex>
#include <unistd.h>

using namespace kolva_test;
namespace fs = std::filesystem;
using K = KolvaNodeKind::Value;

namespace {

constexpr uint32_t kWorksRoot = 4;

class KolvaManuscriptOutputJobTest : public KolvaIoSessionTest {
protected:
    void SetUp() override
    {
        KolvaIoSessionTest::SetUp();
        // The work is appended under kWorksRoot, and its manuscripts root is then found by
        // scanning from the work's index rather than created here, so SetUp expects the root to
        // appear at a higher index once the Works node is appended.
        m_work = append(kWorksRoot, "物語", K::Works);
        m_root = firstOfKind(m_work, K::ManuscriptsRoot);
        m_part = append(m_root, "第一部", K::ManuscriptsFolder);
        // The first body has a dialogue line and a narration line with ruby notation and no blank
        // line between them; CollectsHeadingsAndGroupsInOutlineOrder relies on this to get one
        // scene of two blocks.
        m_episode1 = appendManuscript(m_part, "第1話", "「こんにちは」\n漢字《かんじ》の本文。");
        m_episode2 = appendManuscript(m_part, "第2話", "二話目の本文。");
        m_episode3 = appendManuscript(m_root, "第3話", "三話目。");
        // A manuscript's own children are never output (the commands allow none; older
        // vaults and imports may hold them).
        const uint32_t child = s_appendTestNode(outline(), m_episode3, K::Manuscript, "子の原稿");
        // The child is put straight into the outline rather than through session().appendChild, so
        // it and its parent are marked dirty by hand before setBody saves the child's body.
        outline().markDirty(child);
        outline().markDirty(m_episode3);
        setBody(child, "出てはいけない本文。");
    }

    // Walks indices upward from `from` and returns the first alive node of the kind, so it can
    // return a node outside `from`'s subtree. When none is found it records a non-fatal failure
    // and returns kNoNodeIndex, so the test goes on and fails later where the index is used.
    uint32_t firstOfKind(uint32_t from, uint32_t kind)
    {
        for (uint32_t i = from; i < outline().nodeCount(); ++i)
            if (outline().isAlive(i) && outline().getNode(i).kind() == kind)
                return i;
        ADD_FAILURE() << "no node of kind " << kind;
        return kNoNodeIndex;
    }
    uint32_t appendManuscript(uint32_t parent, const std::string& name, const std::string& body)
    {
        const uint32_t index = append(parent, name, K::Manuscript);
        setBody(index, body);
        return index;
    }
    // Every request keeps m_root as its rootNodeIndex and only the target and format vary. The
    // fixed author is what the EPUB package check looks for.
    KolvaManuscriptOutputRequest request(uint32_t target, const std::string& format)
    {
        KolvaManuscriptOutputRequest r;
        r.rootNodeIndex = m_root;
        r.targetNodeIndex = target;
        r.format = format;
        r.author = "著者";
        return r;
    }
    // The folder inside the vault that run writes its books into. Refusals must leave it empty,
    // and the full run must leave exactly two files in it.
    fs::path publish() const { return vaultFolder() / "publish"; }

    uint32_t m_work = kNoNodeIndex;
    uint32_t m_root = kNoNodeIndex;
    uint32_t m_part = kNoNodeIndex;
    uint32_t m_episode1 = kNoNodeIndex;
    uint32_t m_episode2 = kNoNodeIndex;
    uint32_t m_episode3 = kNoNodeIndex;
};

// Renders each source as its headings joined by "/" in brackets, with a "G" prefix when grouped.
// For example, headings 第一部 and 第1話 on an ungrouped source give "[第一部/第1話]", and a grouped source
// with no headings gives "G[]".
std::string s_headings(const std::vector<KolvaManuscriptOutputSource>& sources)
{
    std::string out;
    for (const auto& s : sources) {
        out += s.grouped ? "G[" : "[";
        for (size_t i = 0; i < s.headings.size(); ++i)
            out += (i ? "/" : "") + s_wstringToU8(s.headings[i]);
        out += "]";
    }
    return out;
}

TEST_F(KolvaManuscriptOutputJobTest, CollectsHeadingsAndGroupsInOutlineOrder)
{
    struct Case {
        const char* name;
        uint32_t target;
        bool headings;
        bool group;
        const char* expected;
    };
    // When grouping by folder, each source keeps only its folder heading, so m_episode3, which
    // sits directly under the root, gets "G[]". Turning headings off marks every source grouped
    // with no headings, whatever the group flag says.
    const Case cases[] = {
        {"root with headings", m_root, true, false, "[第一部/第1話][第一部/第2話][第3話]"},
        {"root grouped by folder", m_root, true, true, "G[第一部]G[第一部]G[]"},
        {"headings off groups everything", m_root, false, false, "G[]G[]G[]"},
        {"headings off and grouping", m_root, false, true, "G[]G[]G[]"},
        {"a folder target leaves its own name out", m_part, true, false, "[第1話][第2話]"},
        {"a manuscript target is its own heading", m_episode1, true, false, "[第1話]"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto sources =
            KolvaManuscriptOutputJob::collectManuscripts(&session(), c.target, KolvaSceneChangeSettings{}, c.headings, c.group);
        EXPECT_EQ(s_headings(sources), c.expected);
    }
    // A note between the target and a manuscript adds its name; the parse is the body's.
    const uint32_t note = s_appendTestNode(outline(), m_part, K::Note, "間のノート");
    const uint32_t sideStory = s_appendTestNode(outline(), note, K::Manuscript, "外伝");
    for (uint32_t index : {m_part, note, sideStory})
        outline().markDirty(index);
    setBody(sideStory, "外伝の本文。");
    const auto sources = KolvaManuscriptOutputJob::collectManuscripts(&session(), m_part, {}, true, false);
    EXPECT_EQ(s_headings(sources), "[第1話][第2話][間のノート/外伝]");
    // The first source is m_episode1, whose dialogue line and narration line parse into a single
    // scene of two blocks.
    ASSERT_EQ(sources[0].scenes.size(), 1u);
    EXPECT_EQ(sources[0].scenes[0].blocks.size(), 2u);
}

TEST_F(KolvaManuscriptOutputJobTest, PicturesInTheTextAreLeftOutOfBothBooks)
{
    // The tags whose src takes this UUID form are the ones expected to vanish from both books. The
    // "a.png" tag must survive as escaped text.
    const std::string id = "0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d";
    setBody(m_episode1, "「台詞」\n<img src=\"" + id + "\" width=\"120px\">\n地の文<img src=\"" + id +
                            "\">です。\n\n<img src=\"a.png\">は本文の字。");
    // A single-manuscript target gives the EPUB one chapter, numbered 0001.
    const std::string chapterName = "EPUB/text/chapter-0001.xhtml";
    const auto epub = zipContents(KolvaManuscriptOutputJob::run(session(), request(m_episode1, "epub")));
    ASSERT_TRUE(epub.count(chapterName));
    const auto odt = zipContents(KolvaManuscriptOutputJob::run(session(), request(m_episode1, "odt")));
    ASSERT_TRUE(odt.count("content.xml"));
    // The same checks run on the EPUB chapter and on the ODT content.xml, so both builders must
    // drop the pictures in the same way.
    for (const std::string* text : {&epub.at(chapterName), &odt.at("content.xml")}) {
        EXPECT_EQ(text->find(id), std::string::npos) << *text;
        EXPECT_NE(text->find("地の文です。"), std::string::npos) << *text;
        EXPECT_NE(text->find("台詞"), std::string::npos) << *text;
        // An img that names no stored picture is the author's own text.
        EXPECT_NE(text->find("&lt;img src="), std::string::npos) << *text;
        EXPECT_NE(text->find("a.png"), std::string::npos) << *text;
    }
    // The line that held only the picture is gone, not left blank: the dialogue and the
    // narration stay two paragraphs of one scene, as without the picture.
    const auto sources = KolvaManuscriptOutputJob::collectManuscripts(&session(), m_episode1, {}, true, false);
    ASSERT_EQ(sources.size(), 1u);
    ASSERT_EQ(sources[0].scenes.size(), 1u);
    // The same text without the picture tags serves as the baseline that the block count must
    // match.
    setBody(m_episode1, "「台詞」\n地の文です。\n\n<img src=\"a.png\">は本文の字。");
    const auto plain = KolvaManuscriptOutputJob::collectManuscripts(&session(), m_episode1, {}, true, false);
    EXPECT_EQ(sources[0].scenes[0].blocks.size(), plain[0].scenes[0].blocks.size());
}

TEST_F(KolvaManuscriptOutputJobTest, RefusesTargetsWithoutManuscriptsOrWork)
{
    // The folder holds only another folder, so the walk finds no manuscript anywhere below the
    // target.
    const uint32_t emptyFolder = append(m_root, "空のフォルダ", K::ManuscriptsFolder);
    append(emptyFolder, "下のフォルダ", K::ManuscriptsFolder);
    EXPECT_EQ(exceptionText([&] { KolvaManuscriptOutputJob::run(session(), request(emptyFolder, "odt")); }),
              "原稿出力対象に原稿ノードがありません。");
    // A node under the general outline has no Works ancestor, which triggers the missing-work
    // refusal rather than the no-manuscript one.
    const uint32_t outside = appendWithBody(genericRoot(), "作品の外", "本文");
    EXPECT_EQ(exceptionText([&] { KolvaManuscriptOutputJob::run(session(), request(outside, "odt")); }),
              "原稿出力対象の作品ノードが見つかりません。");
    EXPECT_EQ(exceptionText([&] { KolvaManuscriptOutputJob::run(session(), request(kNoNodeIndex, "odt")); }),
              "原稿出力対象のノードが見つかりません。");
    EXPECT_EQ(exceptionText([&] { KolvaManuscriptOutputJob::collectManuscripts(nullptr, m_root, {}, true, false); }),
              "保管庫が開かれていません。");
    // None of the refusals above leaves a file, or even the start of one, in the publish folder.
    EXPECT_TRUE(listFolder(publish()).empty());
}

TEST_F(KolvaManuscriptOutputJobTest, MapsTheRequestOntoTheBuilders)
{
    struct Case {
        const char* synopsis;
        const char* separator;
        const char* ruby;
        uint32_t synopsisValue, separatorValue, rubyValue;
    };
    // Each string maps to its position among the known values. Unknown and empty strings fall back
    // to 0, the first value.
    const Case cases[] = {
        {"firstPage", "hardScene", "preserve", 0, 0, 0},
        {"secondPage", "blank", "firstInChapter", 1, 1, 1},
        {"secondPage", "none", "firstInBook", 1, 2, 2},
        {"other", "other", "other", 0, 0, 0},
        {"", "", "", 0, 0, 0},
    };
    for (const Case& c : cases) {
        KolvaManuscriptOutputRequest r;
        r.synopsisPlacement = c.synopsis;
        r.manuscriptSeparator = c.separator;
        r.rubyPolicy = c.ruby;
        r.pageCharacters = 20;
        r.pageLines = 60;
        r.author = "";
        r.sceneChangeMarker = "＃＃";
        r.epubVerticalWriting = true;
        r.mergeDialogueLines = false;
        const KolvaOdtOptions odt = KolvaManuscriptOutputJob::odtOptions(r, u"題");
        EXPECT_EQ(odt.synopsisPlacement, c.synopsisValue) << c.synopsis;
        EXPECT_EQ(odt.manuscriptSeparator, c.separatorValue) << c.separator;
        EXPECT_EQ(odt.rubyPolicy, c.rubyValue) << c.ruby;
        EXPECT_EQ(odt.pageCharacters, 20u);
        EXPECT_EQ(odt.pageLines, 60u);
        EXPECT_EQ(odt.title, u"題");
        EXPECT_EQ(odt.author, u"");
        EXPECT_EQ(odt.sceneChangeMarker, u"＃＃");
        EXPECT_FALSE(odt.mergeDialogueLines);
        // The mapping leaves the synopsis at its default; the request only sets the title and
        // author of the cover.
        EXPECT_EQ(odt.synopsis, KolvaOdtOptions{}.synopsis);
        const KolvaEpubOptions epub = KolvaManuscriptOutputJob::epubOptions(r, u"題");
        EXPECT_EQ(epub.rubyPolicy, c.rubyValue);
        EXPECT_TRUE(epub.verticalWriting);
        EXPECT_EQ(epub.author, u"");
    }
    // The scene-change settings are copied straight from the request, and an empty marker passes
    // through unchanged.
    KolvaManuscriptOutputRequest r;
    r.sceneChangeMarker = "";
    r.softSceneChangeLines = 5;
    r.preserveBlankLines = true;
    const KolvaSceneChangeSettings settings = KolvaManuscriptOutputJob::sceneChangeSettings(r);
    EXPECT_EQ(settings.sceneChangeMarker, u"");
    EXPECT_EQ(settings.softSceneChangeLines, 5u);
    EXPECT_TRUE(settings.preserveBlankLines);
}

TEST(KolvaManuscriptOutputBaseName, SanitisesTrimsAndFitsTheName)
{
    struct Case {
        const char* name;
        const char* expected;
    };
    // Each of the nine reserved characters becomes "_". Spaces and dots are trimmed from both
    // ends, and a name left empty becomes the default. Inner dots, spaces and tabs are kept.
    const Case cases[] = {
        {"第1話:始まり?", "第1話_始まり_"},
        {"\"*/:<>?\\|", "_________"},
        {" . . ", "原稿"},
        {"", "原稿"},
        {". 題名 .", "題名"},
        {"tab\there", "tab\there"},
        {"a.b c", "a.b c"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(s_wstringToU8(s_makeOutputBaseName(c.name)), c.expected) << c.name;

    // 120 Japanese characters are 360 bytes: the name is cut between characters.
    std::string longTitle;
    for (int i = 0; i < 120; ++i)
        longTitle += "長";
    const std::string cut = s_wstringToU8(s_makeOutputBaseName(longTitle));
    // Only 75 characters (225 bytes) fit, because a 76th would make 228 bytes. Together with the
    // stamp and the counter, the name must still fit in 255 bytes (see the check on longest
    // below).
    EXPECT_EQ(cut.size(), 225u);
    EXPECT_EQ(s_u8ToWString(cut), std::u16string(75, u'長'));
    // A character outside the BMP is never split: 56 of them are 224 bytes, the 57th does not fit.
    std::string fish;
    for (int i = 0; i < 60; ++i)
        fish += "𩸽";
    EXPECT_EQ(s_wstringToU8(s_makeOutputBaseName(fish)).size(), 224u);
    // A cut that leaves a space or dot at the end trims it.
    EXPECT_EQ(s_wstringToU8(s_makeOutputBaseName(std::string(226, 'a') + " .bbb")), std::string(226, 'a'));
}

TEST(KolvaManuscriptOutputPath, StampsCountsAndGivesUp)
{
    KolvaTestTempDir dir;
    // A fixed time keeps the stamp predictable. tm_mon counts from zero, so the value 2 is printed
    // as month 03.
    std::tm when{};
    when.tm_year = 2026 - 1900;
    when.tm_mon = 2;
    when.tm_mday = 4;
    when.tm_hour = 5;
    when.tm_min = 6;
    when.tm_sec = 7;
    const fs::path first = KolvaManuscriptOutputJob::makeUniqueOutputPath(dir.path(), "作品:一", "epub", when);
    EXPECT_EQ(first, dir.path() / "2026-03-04 050607 作品_一.epub");
    // Taking the plain name makes the next call append the counter " 1".
    s_writeTextFile(first, "x");
    EXPECT_EQ(KolvaManuscriptOutputJob::makeUniqueOutputPath(dir.path(), "作品:一", "epub", when),
              dir.path() / "2026-03-04 050607 作品_一 1.epub");
    // A format other than "epub" falls back to the ".odt" extension, whose plain name is still
    // free.
    EXPECT_EQ(KolvaManuscriptOutputJob::makeUniqueOutputPath(dir.path(), "作品:一", "anything", when),
              dir.path() / "2026-03-04 050607 作品_一.odt");

    // The longest name with the largest counter still fits one file-system name.
    std::string longTitle;
    for (int i = 0; i < 120; ++i)
        longTitle += "長";
    const fs::path longPath = KolvaManuscriptOutputJob::makeUniqueOutputPath(dir.path(), longTitle, "epub", when);
    // The stamp with its space takes 18 bytes, the counter " 9999" takes 5 and ".epub" takes 5, so
    // the cut base name must leave room for all three.
    const std::string longest = longPath.stem().string() + " 9999" + longPath.extension().string();
    EXPECT_LE(longest.size(), 255u);
    // O_EXCL creation succeeding shows that the file system really accepts a name this long, not
    // just that the string is short enough.
    const int fd = ::open((dir.path() / longest).c_str(), O_CREAT | O_EXCL | O_WRONLY, 0600);
    EXPECT_GE(fd, 0) << std::strerror(errno);
    if (fd >= 0)
        ::close(fd);

    // Ten thousand taken names: the plain one and the counters 1 to 9,999.
    const fs::path crowded = dir.path() / "crowded";
    fs::create_directories(crowded);
    // n = 0 creates the name without a counter, and 1 to 9999 create every counter name, so all
    // the candidates are taken.
    for (int n = 0; n <= 9999; ++n) {
        const std::string name = "2026-03-04 050607 本" + (n ? " " + std::to_string(n) : std::string()) + ".odt";
        const int f = ::open((crowded / name).c_str(), O_CREAT | O_EXCL | O_WRONLY, 0600);
        ASSERT_GE(f, 0);
        ::close(f);
    }
    EXPECT_EQ(exceptionText([&] { KolvaManuscriptOutputJob::makeUniqueOutputPath(crowded, "本", "odt", when); }),
              "重複しない原稿出力ファイル名を作成できませんでした。");
    // Only names with the same extension collide, so the EPUB gets the plain name in the crowded
    // folder.
    EXPECT_EQ(KolvaManuscriptOutputJob::makeUniqueOutputPath(crowded, "本", "epub", when).filename().string(),
              "2026-03-04 050607 本.epub");
}

TEST_F(KolvaManuscriptOutputJobTest, RunsWriteBooksThatTheirReadersAccept)
{
    ASSERT_TRUE(haveEpubcheck())
        << "epubcheck is not installed (scripts/install-deps.sh installs it)";
    ASSERT_TRUE(hasProgram("soffice")) << "LibreOffice is missing: run scripts/install-deps.sh";

    // A long web-novel title names the file without failing the run.
    std::string longTitle = "【連載】";
    for (int i = 0; i < 100; ++i)
        longTitle += "長";
    // The file is named after the target, while the package's dc:title below stays the work's
    // name.
    outline().rename(m_part, longTitle);
    const fs::path epub = KolvaManuscriptOutputJob::run(session(), request(m_part, "epub"));
    EXPECT_EQ(epub.parent_path(), publish());
    EXPECT_LE(epub.filename().string().size(), 255u);
    EXPECT_TRUE(std::regex_match(epub.filename().string(), std::regex(R"(\d{4}-\d{2}-\d{2} \d{6} 【連載】(?:長)+\.epub)")))
        << epub;
    const auto members = zipContents(epub);
    ASSERT_TRUE(members.count("EPUB/text/chapter-0001.xhtml"));
    EXPECT_NE(members.at("EPUB/text/chapter-0001.xhtml").find("こんにちは"), std::string::npos);
    EXPECT_NE(members.at("EPUB/package.opf").find("<dc:title>物語</dc:title>"), std::string::npos);
    EXPECT_NE(members.at("EPUB/package.opf").find("著者"), std::string::npos);
    // The folder target holds only episodes 1 and 2, so no third chapter is written.
    EXPECT_EQ(members.count("EPUB/text/chapter-0003.xhtml"), 0u);
    const ProcessResult check = runProcess(epubcheckCommand(epub), m_dir.path());
    EXPECT_EQ(check.exitCode, 0) << check.output;
    EXPECT_NE(check.output.find("No errors or warnings detected"), std::string::npos) << check.output;

    const fs::path odt = KolvaManuscriptOutputJob::run(session(), request(m_root, "odt"));
    EXPECT_EQ(odt.extension(), ".odt");
    const fs::path txtDir = m_dir.path() / "txt";
    // A profile folder inside the temporary directory keeps LibreOffice from using the user's own
    // profile.
    const ProcessResult txt =
        runProcess({"soffice", "-env:UserInstallation=file://" + (m_dir.path() / "profile").string(), "--headless",
                    "--convert-to", "txt:Text (encoded):UTF8", "--outdir", txtDir.string(), odt.string()},
                   m_dir.path(), m_dir.path());
    ASSERT_EQ(txt.exitCode, 0) << txt.output;
    const std::string text = s_readTextFile(txtDir / (odt.stem().string() + ".txt"));
    EXPECT_NE(text.find("こんにちは"), std::string::npos) << text;
    EXPECT_NE(text.find("漢字"), std::string::npos) << text;
    EXPECT_NE(text.find("三話目"), std::string::npos) << text;
    // The child manuscript under m_episode3 must not reach the ODT, even though its parent does.
    EXPECT_EQ(text.find("出てはいけない"), std::string::npos) << text;
    // Only the two books are in the folder: no temporary file is left behind.
    EXPECT_EQ(listFolder(publish()).size(), 2u);
}

} // namespace
