// The ODT builder: styles and content read back from the archive, and documents
// that LibreOffice converts to PDF and plain text.
#include "io/KolvaOdtBuilder.h"

#include "KolvaOutputTestSupport.h"
#include "support/KolvaFileFaultRun.h"

#include <gtest/gtest.h>

#include <regex>
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <future>
#include <map>

using namespace kolva_test;

namespace {

// The body covers ruby with and without the ｜ marker, the XML special characters, a tab, CRLF, a
// dialogue spanning two lines, one blank line, three blank lines (a soft scene break) and the ＊＊＊＊
// hard break line.
const std::u16string kRichBody = u"吾輩は猫《ねこ》である。\n"
                                 u"｜東京タワー《とうきょうタワー》へ & <行く> \"引用\" 'アポ'\tタブ\r\n"
                                 u"「こんにちは、\n漢字《かんじ》の世界」\n"
                                 u"\n"
                                 u"次の行。\n"
                                 u"\n\n\n"
                                 u"新しい場面。漢字《かんじ》。\n"
                                 u"＊＊＊＊\n"
                                 u"最後の場面。\n";

// With preserveBlankLines set, a single blank line becomes a SorvandelBlank paragraph instead of
// being dropped.
KolvaSceneChangeSettings s_keepBlankLines()
{
    KolvaSceneChangeSettings settings;
    settings.preserveBlankLines = true;
    return settings;
}

// The part of content.xml after the cover page's synopsis paragraph.
std::string s_body(const std::string& content)
{
    // The content must contain this cover paragraph. The body starts after its closing tag, which
    // is 9 bytes long, and ends at the last </office:text>.
    const std::string marker = R"(<text:p text:style-name="SorvandelCoverSynopsisPrompt">)";
    const size_t at = content.find("</text:p>", content.find(marker));
    return content.substr(at + 9, content.rfind("</office:text>") - at - 9);
}

std::string s_content(std::vector<KolvaManuscriptOutputSource> sources, const KolvaOdtOptions& options = {})
{
    return s_body(s_odtContentXml(sources, options));
}

TEST(KolvaOdtBuilder, PageGridFollowsTheClampedSettings)
{
    struct Case {
        uint32_t characters, lines;
        const char* gridLines;
        const char* body; // base and ruby height of the body layout
        // Cases with 0 or 19 characters land on the same cells as 20, and 81 and four billion land
        // on the same cells as each other. 9 lines becomes 10 and 61 becomes 60, so the clamp
        // holds even for values near the uint32_t limit.
        const char* first; // ... and of the first-page layout
    } cases[] = {
        {42, 34, "34", "0.406cm|0.318cm", "0.404cm|0.318cm"},
        // Cells held to what fits down the text area in whole twips.
        {40, 30, "30", "0.425cm|0.333cm", "0.424cm|0.334cm"},
        // The ruby space gives way so that 20 lines fit across.
        {20, 20, "20", "0.852cm|0.428cm", "0.848cm|0.431cm"},
        {0, 9, "10", "0.852cm|0.667cm", "0.848cm|0.668cm"},
        {19, 10, "10", "0.852cm|0.667cm", "0.848cm|0.668cm"},
        {20, 60, "60", "0.852cm|0.667cm", "0.848cm|0.668cm"},
        {81, 61, "60", "0.212cm|0.166cm", "0.212cm|0.167cm"},
        {4000000000u, 4000000000u, "60", "0.212cm|0.166cm", "0.212cm|0.167cm"},
    };
    for (const Case& c : cases) {
        KolvaOdtOptions options;
        options.pageCharacters = c.characters;
        options.pageLines = c.lines;
        const std::string styles = s_odtStylesXml(options);
        // Builds the exact start of a page-layout element: a landscape page written top to bottom,
        // right to left. Only the body layout has the 0.7cm bottom margin; the first-page layout
        // keeps 2cm.
        const auto grid = [&](const char* layout, const std::string& heights) {
            const std::string base = heights.substr(0, heights.find('|'));
            const std::string ruby = heights.substr(heights.find('|') + 1);
            return std::string(R"(<style:page-layout style:name=")") + layout
                + R"("><style:page-layout-properties fo:page-width="29.7cm" fo:page-height="21.001cm")"
                  R"( style:num-format="1" style:print-orientation="landscape" fo:margin-top="2cm" fo:margin-bottom=")"
                + (std::string(layout) == "SorvandelBodyPageLayout" ? "0.7cm" : "2cm")
                + R"(" fo:margin-left="2cm" fo:margin-right="2cm" style:writing-mode="tb-rl" style:layout-grid-lines=")"
                + c.gridLines + R"(" style:layout-grid-base-height=")" + base + R"(" style:layout-grid-ruby-height=")"
                + ruby + R"(" style:layout-grid-mode="both")";
        };
        EXPECT_NE(styles.find(grid("SorvandelBodyPageLayout", c.body)), std::string::npos) << c.characters;
        EXPECT_NE(styles.find(grid("SorvandelFirstPageLayout", c.first)), std::string::npos) << c.characters;
    }
}

TEST(KolvaOdtBuilder, ArchiveLayout)
{
    KolvaTestTempDir dir;
    const auto path = dir / "book.odt";
    EXPECT_EQ(writeOdt({makeSource({u"章"}, u"本文")}, path, {}), path);
    const auto entries = readZip(s_readTextFile(path));
    // The archive holds exactly four entries in this order, and mimetype is first and stored
    // uncompressed (method 0), as OpenDocument readers expect.
    ASSERT_EQ(entries.size(), 4u);
    EXPECT_EQ(entries[0].name, "mimetype");
    EXPECT_EQ(entries[0].method, 0u);
    EXPECT_EQ(entries[0].data, "application/vnd.oasis.opendocument.text");
    EXPECT_EQ(entries[1].name, "styles.xml");
    EXPECT_EQ(entries[2].name, "content.xml");
    EXPECT_EQ(entries[3].name, "META-INF/manifest.xml");
    EXPECT_TRUE(entries[1].data.starts_with(
        R"(<?xml version="1.0" encoding="UTF-8"?><office:document-styles xmlns:office="urn:oasis:names:tc:opendocument:xmlns:office:1.0")"));
    EXPECT_NE(entries[1].data.find(R"(<style:master-page style:name="Standard" style:page-layout-name="SorvandelBodyPageLayout"><style:footer>)"
                                   R"(<text:p text:style-name="SorvandelFooterPageNumber"><text:page-number text:select-page="current">1</text:page-number>)"),
        std::string::npos);
    EXPECT_NE(entries[2].data.find(R"(xmlns:loext="urn:org:documentfoundation:names:experimental:office:xmlns:loext:1.0" office:version="1.2">)"),
        std::string::npos);
    // content.xml declares only the namespaces it uses, and the SVG namespace is not among them.
    EXPECT_EQ(entries[2].data.find("xmlns:svg"), std::string::npos);
    EXPECT_EQ(entries[3].data,
        R"(<?xml version="1.0" encoding="UTF-8"?><manifest:manifest xmlns:manifest="urn:oasis:names:tc:opendocument:xmlns:manifest:1.0")"
        R"( manifest:version="1.2"><manifest:file-entry manifest:full-path="/" manifest:media-type="application/vnd.oasis.opendocument.text"/>)"
        R"(<manifest:file-entry manifest:full-path="content.xml" manifest:media-type="text/xml"/>)"
        R"(<manifest:file-entry manifest:full-path="styles.xml" manifest:media-type="text/xml"/></manifest:manifest>)");
}

TEST(KolvaOdtBuilder, CoverPage)
{
    struct Case {
        std::u16string title, author, synopsis;
        uint32_t placement;
        const char* expected;
    } cases[] = {
        {u"", u"", u"", 0,
            R"(<office:text><text:p text:style-name="SorvandelCoverTitle">【作品タイトル】</text:p>)"
            R"(<text:p text:style-name="SorvandelCoverBlank"/><text:p text:style-name="SorvandelCoverBlank"/>)"
            R"(<text:p text:style-name="SorvandelCoverAuthor">【ペンネーム】</text:p>)"
            R"(<text:p text:style-name="SorvandelCoverBlank"/><text:p text:style-name="SorvandelCoverBlank"/>)"
            R"(<text:p text:style-name="SorvandelCoverSynopsisLabel">【あらすじ】</text:p>)"
            R"(<text:p text:style-name="SorvandelCoverSynopsisPrompt">あらすじを入力してください。</text:p>)"},
        {u"猫\nと<犬>", u"漱石", u"あら\nすじ", 1,
            R"(<office:text><text:p text:style-name="SorvandelCoverTitle">猫と&lt;犬&gt;</text:p>)"
            R"(<text:p text:style-name="SorvandelCoverBlank"/><text:p text:style-name="SorvandelCoverBlank"/>)"
            R"(<text:p text:style-name="SorvandelCoverAuthor">漱石</text:p>)"
            R"(<text:p text:style-name="SorvandelCoverBlank"/><text:p text:style-name="SorvandelCoverBlank"/>)"
            R"(<text:p text:style-name="SorvandelCoverSynopsisLabelSecondPage">【あらすじ】</text:p>)"
            R"(<text:p text:style-name="SorvandelCoverSynopsisPrompt">あらすじ</text:p>)"},
    };
    for (const Case& c : cases) {
        KolvaOdtOptions options;
        options.title = c.title;
        options.author = c.author;
        options.synopsis = c.synopsis;
        options.synopsisPlacement = c.placement;
        // The single source has no headings and an empty body, so only the cover is written.
        const std::string content = s_odtContentXml({makeSource({}, u"")}, options);
        EXPECT_NE(content.find(c.expected), std::string::npos) << content;
        // Manuscripts that write nothing leave the cover alone.
        EXPECT_TRUE(content.ends_with(R"(</text:p></office:text></office:body></office:document-content>)"));
        EXPECT_EQ(s_body(content), "");
    }
}

TEST(KolvaOdtBuilder, BodyParagraphsAndBreaks)
{
    KolvaOdtOptions options;
    options.sceneChangeMarker = u"◇&◇";
    // The first paragraph of the body takes the Start style, the merged dialogue becomes one
    // Dialogue paragraph, and the three blank lines become a single SoftSceneBreak. The hard break
    // shows the option's marker, escaped, in place of ＊＊＊＊.
    EXPECT_EQ(s_content({makeSource({}, kRichBody, false, s_keepBlankLines())}, options),
        R"(<text:p text:style-name="SorvandelBodyStartBody">吾輩は<text:ruby text:style-name="SorvandelRuby"><text:ruby-base>猫</text:ruby-base><text:ruby-text>ねこ</text:ruby-text></text:ruby>である。</text:p>)"
        R"(<text:p text:style-name="SorvandelBody"><text:ruby text:style-name="SorvandelRuby"><text:ruby-base>東京タワー</text:ruby-base><text:ruby-text>とうきょうタワー</text:ruby-text></text:ruby>へ &amp; &lt;行く&gt; &quot;引用&quot; &apos;アポ&apos;<text:tab/>タブ</text:p>)"
        R"(<text:p text:style-name="SorvandelDialogue">「こんにちは、<text:ruby text:style-name="SorvandelRuby"><text:ruby-base>漢字</text:ruby-base><text:ruby-text>かんじ</text:ruby-text></text:ruby>の世界」</text:p>)"
        R"(<text:p text:style-name="SorvandelBlank"/>)"
        R"(<text:p text:style-name="SorvandelBody">次の行。</text:p>)"
        R"(<text:p text:style-name="SorvandelSoftSceneBreak"/>)"
        R"(<text:p text:style-name="SorvandelBody">新しい場面。<text:ruby text:style-name="SorvandelRuby"><text:ruby-base>漢字</text:ruby-base><text:ruby-text>かんじ</text:ruby-text></text:ruby>。</text:p>)"
        R"(<text:p text:style-name="SorvandelHardSceneBreak">◇&amp;◇</text:p>)"
        R"(<text:p text:style-name="SorvandelBody">最後の場面。</text:p>)");

    // With merging off, a dialogue stays one paragraph with a line break inside it, and as the
    // first paragraph it takes the StartDialogue style.
    options.mergeDialogueLines = false;
    const std::string unmerged = s_content({makeSource({}, u"「一\n二」")}, options);
    EXPECT_EQ(unmerged, R"(<text:p text:style-name="SorvandelBodyStartDialogue">「一<text:line-break/>二」</text:p>)");
    EXPECT_EQ(s_content({makeSource({}, u"一\n\n二", false, s_keepBlankLines())}, options),
        R"(<text:p text:style-name="SorvandelBodyStartBody">一</text:p><text:p text:style-name="SorvandelBlank"/>)"
        R"(<text:p text:style-name="SorvandelBody">二</text:p>)");
}

TEST(KolvaOdtBuilder, Headings)
{
    struct Case {
        const char* what;
        std::vector<KolvaManuscriptOutputSource> sources;
        uint32_t separator;
        const char* expected;
    } cases[] = {
        {"ungrouped manuscripts under one path repeat only the deepest heading",
            {makeSource({u"部", u"章"}, u"一"), makeSource({u"部", u"章"}, u"二"), makeSource({u"部", u"次"}, u"三")}, 0,
            R"(<text:h text:style-name="SorvandelBodyStartHeading1" text:outline-level="1">部</text:h>)"
            R"(<text:h text:style-name="Heading_20_2" text:outline-level="2">章</text:h>)"
            R"(<text:p text:style-name="SorvandelBody">一</text:p>)"
            R"(<text:h text:style-name="Heading_20_2" text:outline-level="2">章</text:h>)"
            R"(<text:p text:style-name="SorvandelBody">二</text:p>)"
            R"(<text:h text:style-name="Heading_20_2" text:outline-level="2">次</text:h>)"
            R"(<text:p text:style-name="SorvandelBody">三</text:p>)"},
        {"grouped manuscripts share their folder heading and are separated",
            {makeSource({u"部"}, u"一", true), makeSource({u"部"}, u"二", true), makeSource({u"別"}, u"三", true)}, 0,
            R"(<text:h text:style-name="SorvandelBodyStartHeading1" text:outline-level="1">部</text:h>)"
            R"(<text:p text:style-name="SorvandelBody">一</text:p>)"
            R"(<text:p text:style-name="SorvandelHardSceneBreak">＊＊＊＊</text:p>)"
            R"(<text:p text:style-name="SorvandelBody">二</text:p>)"
            R"(<text:h text:style-name="Heading_20_1" text:outline-level="1">別</text:h>)"
            R"(<text:p text:style-name="SorvandelBody">三</text:p>)"},
        {"blank separator", {makeSource({}, u"一", true), makeSource({}, u"二", true)}, 1,
            R"(<text:p text:style-name="SorvandelBodyStartBody">一</text:p><text:p text:style-name="SorvandelBlank"/>)"
            R"(<text:p text:style-name="SorvandelBody">二</text:p>)"},
        {"no separator", {makeSource({}, u"一", true), makeSource({}, u"二", true)}, 2,
            R"(<text:p text:style-name="SorvandelBodyStartBody">一</text:p><text:p text:style-name="SorvandelBody">二</text:p>)"},
        {"an empty first manuscript lets the next paragraph start the body",
            {makeSource({}, u"", true), makeSource({}, u"二", true)}, 9,
            R"(<text:p text:style-name="SorvandelHardSceneBreak">＊＊＊＊</text:p><text:p text:style-name="SorvandelBodyStartBody">二</text:p>)"},
        {"deep headings stay at level three; empty names are skipped",
            {makeSource({u"一", u"", u"三", u"四"}, u"")}, 0,
            R"(<text:h text:style-name="SorvandelBodyStartHeading1" text:outline-level="1">一</text:h>)"
            R"(<text:h text:style-name="Heading_20_3" text:outline-level="3">三</text:h>)"
            R"(<text:h text:style-name="Heading_20_3" text:outline-level="3">四</text:h>)"},
    };
    for (const Case& c : cases) {
        KolvaOdtOptions options;
        options.manuscriptSeparator = c.separator;
        EXPECT_EQ(s_content(c.sources, options), c.expected) << c.what;
    }

    // With headings off, grouped manuscripts are still separated by the hard break.
    KolvaOdtOptions off;
    off.writeHeadings = false;
    EXPECT_EQ(s_content({makeSource({u"部"}, u"一", true), makeSource({u"部"}, u"二", true)}, off),
        R"(<text:p text:style-name="SorvandelBodyStartBody">一</text:p><text:p text:style-name="SorvandelHardSceneBreak">＊＊＊＊</text:p>)"
        R"(<text:p text:style-name="SorvandelBody">二</text:p>)");
}

TEST(KolvaOdtBuilder, RubyPolicies)
{
    const std::u16string body = u"漢字《かんじ》と漢字《かんじ》と漢字《かんず》。";
    struct Case {
        uint32_t policy;
        size_t rubies; // over two manuscripts
    } cases[] = {{0, 6}, {1, 4}, {2, 2}, {7, 6}}; // any other value keeps every ruby
    for (const Case& c : cases) {
        KolvaOdtOptions options;
        options.rubyPolicy = c.policy;
        const std::string body2 = s_content({makeSource({}, body), makeSource({}, body)}, options);
        EXPECT_EQ(countOf(body2, "<text:ruby "), c.rubies) << c.policy;
        // Dropping a ruby keeps its base text, so 漢字 always appears 6 times.
        EXPECT_EQ(countOf(body2, "漢字"), 6u) << c.policy;
    }
}

TEST(KolvaOdtBuilder, ControlCharactersFailWithoutLeavingAFile)
{
    KolvaTestTempDir dir;
    const auto path = dir / "book.odt";
    s_writeTextFile(path, "earlier document");
    struct Case {
        const char* what;
        std::vector<std::u16string> headings;
        std::u16string body;
        std::u16string title;
    } cases[] = {
        {"vertical tab in a body line", {}, u"一行目\v二行目", u""},
        {"vertical tab in a heading", {u"見\v出し"}, u"本文", u""},
        {"vertical tab in the title", {}, u"本文", u"題\v名"},
        {"noncharacter in a body line", {}, u"本\uFFFE文", u""},
    };
    for (const Case& c : cases) {
        KolvaOdtOptions options;
        options.title = c.title;
        EXPECT_EQ(messageOf([&] { writeOdt({makeSource(c.headings, c.body)}, path, options); }),
            "ODTに書き出せない制御文字が含まれています。")
            << c.what;
        // The earlier file of the same name stays as it was, and no temporary file is left beside
        // it.
        EXPECT_EQ(s_readTextFile(path), "earlier document") << c.what;
        EXPECT_EQ(listFolder(dir.path()), std::vector<std::string>{"book.odt"}) << c.what;
    }
    // Without an earlier file, the failed write leaves the folder empty.
    std::filesystem::remove(path);
    EXPECT_THROW(writeOdt({makeSource({}, u"a\vb")}, path, {}), std::runtime_error);
    EXPECT_TRUE(listFolder(dir.path()).empty());

    // An empty source list and an empty path are refused with their own messages.
    EXPECT_EQ(messageOf([&] { writeOdt({}, path, {}); }), "ODT出力対象がありません。");
    EXPECT_EQ(messageOf([&] { writeOdt({makeSource({}, u"a")}, {}, {}); }), "ODT出力先が未指定です。");
}

// Every write, flush and rename of a book failed in turn: the earlier file of the name stays
// whole or the new book is there whole; no temporary file is left beside it.
TEST(KolvaOdtBuilder, BookFailedAtEachFileCallLeavesOldOrNew)
{
    KolvaTestTempDir dir;
    const auto path = dir / "book.odt";
    // The reference book is written without faults in a separate folder, which is then removed so
    // that the fault runs see only book.odt.
    const auto reference = dir / "reference" / "book.odt";
    std::filesystem::create_directories(reference.parent_path());
    const std::vector<KolvaManuscriptOutputSource> sources{makeSource({u"一"}, kRichBody)};
    writeOdt(sources, reference, {});
    const std::string book = s_readTextFile(reference);
    std::filesystem::remove_all(reference.parent_path());

    // The first lambda puts the earlier document in place, the second writes the book, and the
    // third checks the result of each faulted run.
    forEachFileFault([&] { s_writeTextFile(path, "earlier document"); }, [&] { writeOdt(sources, path, {}); },
        [&](const FileFaultRun& run) {
            EXPECT_EQ(listFolder(dir.path()), std::vector<std::string>{"book.odt"});
            const std::string now = s_readTextFile(path);
            if (run.threw) {
                // The writer's own text and the system's message as its cause; no source position.
                EXPECT_TRUE(run.error.starts_with("ZIPファイルの書き込みに失敗しました。\n\n原因：")) << run.error;
                EXPECT_EQ(run.error.find("KolvaStoreZipWriter.cpp("), std::string::npos) << run.error;
                EXPECT_EQ(now, "earlier document");
                return;
            }
            // A run that did not fail must produce the same bytes as the fault-free book.
            EXPECT_TRUE(now == book) << "the book differs from the one written without faults";
        });
}

// LibreOffice opens every fixture and converts it to PDF and to plain text.
TEST(KolvaOdtBuilder, FixturesConvertWithLibreOffice)
{
    ASSERT_TRUE(hasProgram("soffice"))
        << "LibreOffice is not installed (scripts/install-deps.sh installs libreoffice-writer-nogui)";
    ASSERT_TRUE(hasProgram("pdfinfo")) << "pdfinfo is not installed (scripts/install-deps.sh installs poppler-utils)";

    KolvaTestTempDir dir;
    // The book repeats a heading path, keeps blank lines in its first manuscript, and has a
    // five-level heading path.
    const std::vector<KolvaManuscriptOutputSource> book = {
        makeSource({u"第一部", u"第一章"}, kRichBody, false, s_keepBlankLines()),
        makeSource({u"第一部", u"第二章"}, kRichBody),
        makeSource({u"第一部", u"第二章"}, u"「続き」"),
        makeSource({u"一", u"二", u"三", u"四", u"五"}, u"深い見出しの本文。"),
    };
    struct Fixture {
        std::string name;
        KolvaOdtOptions options;
    };
    // The fixtures cover the defaults, the empty-title placeholders, and both ends of the grid
    // clamp. The last fixture also turns headings off.
    std::vector<Fixture> fixtures(4);
    fixtures[0].name = "default";
    fixtures[0].options.title = u"吾輩は猫である";
    fixtures[0].options.author = u"夏目漱石";
    fixtures[1].name = "empty-title";
    fixtures[2].name = "smallest-grid";
    fixtures[2].options.pageCharacters = 0;
    fixtures[2].options.pageLines = 9;
    fixtures[2].options.synopsisPlacement = 1;
    fixtures[2].options.rubyPolicy = 1;
    fixtures[2].options.mergeDialogueLines = false;
    fixtures[3].name = "largest-grid";
    fixtures[3].options.pageCharacters = 4000000000u;
    fixtures[3].options.pageLines = 61;
    fixtures[3].options.rubyPolicy = 2;
    fixtures[3].options.writeHeadings = false;

    std::vector<std::string> pdfArgs = {"soffice", "-env:UserInstallation=file://" + (dir / "profile").string(),
        "--headless", "--convert-to", "pdf", "--outdir", (dir / "pdf").string()};
    // Each conversion gets its own profile, so the two LibreOffice runs can go side by side.
    std::vector<std::string> txtArgs = {pdfArgs[0], "-env:UserInstallation=file://" + (dir / "profile-txt").string(),
        "--headless", "--convert-to", "txt:Text (encoded):UTF8", "--outdir", (dir / "txt").string()};
    // Every fixture is added to one soffice call per format, so LibreOffice starts only twice.
    for (const Fixture& f : fixtures) {
        const auto path = dir / (f.name + ".odt");
        writeOdt(book, path, f.options);
        pdfArgs.push_back(path.string());
        txtArgs.push_back(path.string());
    }
    // The text conversion runs on another thread while this thread runs the PDF conversion, and
    // the two wait for each other at get.
    std::future<ProcessResult> txtRun =
        std::async(std::launch::async, [&] { return runProcess(txtArgs, dir.path(), dir.path()); });
    const ProcessResult pdf = runProcess(pdfArgs, dir.path(), dir.path());
    const ProcessResult txt = txtRun.get();
    ASSERT_EQ(pdf.exitCode, 0) << pdf.output;
    ASSERT_EQ(txt.exitCode, 0) << txt.output;

    for (const Fixture& f : fixtures) {
        const std::string pdfBytes = s_readTextFile(dir / "pdf" / (f.name + ".pdf"));
        EXPECT_TRUE(pdfBytes.starts_with("%PDF-")) << f.name << "\n" << pdf.output;
        EXPECT_GT(pdfBytes.size(), 2000u) << f.name;
        // A second reader parses the whole file, not just its first bytes.
        const ProcessResult info = runProcess({"pdfinfo", (dir / "pdf" / (f.name + ".pdf")).string()}, dir.path());
        EXPECT_EQ(info.exitCode, 0) << f.name << "\n" << info.output;
        EXPECT_TRUE(std::regex_search(info.output, std::regex(R"(Pages:\s+[1-9])"))) << f.name << "\n" << info.output;
        const std::string text = s_readTextFile(dir / "txt" / (f.name + ".txt"));
        for (const char* shown : {"東京タワー", "漢字", "吾輩は猫", "「こんにちは、", "の世界」", "最後の場面。", "「続き」"})
            EXPECT_NE(text.find(shown), std::string::npos) << f.name << ": " << shown << "\n" << text;
        EXPECT_NE(text.find("【あらすじ】"), std::string::npos) << f.name;
        // Only the first fixture has a title, so the other three must show the title and pen-name
        // placeholders.
        if (f.options.title.empty()) {
            EXPECT_NE(text.find("【作品タイトル】"), std::string::npos) << f.name << "\n" << text;
            EXPECT_NE(text.find("【ペンネーム】"), std::string::npos) << f.name;
        } else {
            EXPECT_NE(text.find("吾輩は猫である"), std::string::npos) << f.name;
            EXPECT_EQ(text.find("【作品タイトル】"), std::string::npos) << f.name;
        }
        // The heading text is checked only in fixtures that write headings.
        if (f.options.writeHeadings) {
            EXPECT_NE(text.find("第二章"), std::string::npos) << f.name;
        }
    }
}

struct PdfWord {
    double xMin, yMin, xMax, yMax;
    std::string text;
};

// The pages of `pdftotext -bbox` output, each a list of words; LibreOffice's
// vertical text comes out one glyph a word.
std::vector<std::vector<PdfWord>> s_pdfPages(const std::string& html)
{
    std::vector<std::vector<PdfWord>> pages;
    for (size_t at = html.find("<page "); at != std::string::npos; at = html.find("<page ", at + 1)) {
        const size_t end = html.find("</page>", at);
        pages.emplace_back();
        for (size_t w = html.find("<word ", at); w < end; w = html.find("<word ", w + 1)) {
            PdfWord word{};
            const auto number = [&](const char* name) {
                return std::strtod(html.c_str() + html.find(name, w) + std::strlen(name), nullptr);
            };
            word.xMin = number("xMin=\"");
            word.yMin = number("yMin=\"");
            word.xMax = number("xMax=\"");
            word.yMax = number("yMax=\"");
            const size_t textAt = html.find('>', w) + 1;
            word.text = html.substr(textAt, html.find("</word>", textAt) - textAt);
            pages.back().push_back(std::move(word));
        }
    }
    return pages;
}

// A grid length of the body page layout in points, read from the styles the
// document carries.
double s_bodyGridPoints(const std::string& styles, const char* attribute)
{
    const size_t layout = styles.find(R"(style:name="SorvandelBodyPageLayout")");
    const std::string key = std::string(attribute) + "=\"";
    return std::stod(styles.substr(styles.find(key, layout) + key.size())) * 72 / 2.54;
}

// Converted by LibreOffice, every full body page holds exactly the lines of its
// grid with the characters a line the grid gives; the cover pages print no
// number and the body counts from 1.
TEST(KolvaOdtBuilder, LibreOfficeLaysTheTextOnThePageGrid)
{
    ASSERT_TRUE(hasProgram("soffice")) << "LibreOffice is missing: run scripts/install-deps.sh";
    ASSERT_TRUE(hasProgram("pdftotext")) << "pdftotext (poppler-utils) is missing: run scripts/install-deps.sh";

    // Short dialogue lines, a long paragraph with ruby, a scene changed by two
    // blank lines: the one blank grid line of the body.
    std::u16string body;
    for (int part = 0; part < 6; ++part) {
        for (int i = 0; i < 8; ++i)
            body += u"「はい、そうです」\n";
        body += part == 0 ? u"　吾輩《わがはい》は" : u"　吾輩は";
        for (int i = 0; i < 12; ++i)
            body += u"猫である。名前はまだ無い。どこで生れたかとんと見当がつかぬ。";
        body += u"\n";
        if (part == 2)
            body += u"\n\n";
    }
    const std::vector<KolvaManuscriptOutputSource> book = {makeSource({}, body)};
    // The scene change is the only grid line the body may leave empty.
    constexpr size_t kBlankGridLines = 1;

    struct Grid {
        uint32_t characters, lines;
        bool longSynopsis; // overflows the cover onto further unnumbered pages
    } grids[] = {{42, 34, false}, {40, 30, false}, {20, 20, true}};

    KolvaTestTempDir dir;
    std::vector<std::string> args = {"soffice", "-env:UserInstallation=file://" + (dir / "profile").string(),
        "--headless", "--convert-to", "pdf", "--outdir", (dir / "pdf").string()};
    std::vector<KolvaOdtOptions> options;
    for (const Grid& g : grids) {
        KolvaOdtOptions o;
        o.pageCharacters = g.characters;
        o.pageLines = g.lines;
        if (g.longSynopsis) {
            o.synopsis.clear();
            for (int i = 0; i < 40; ++i)
                o.synopsis += u"あらすじの文章が続く。";
        }
        // The character counts differ between grids, so each grid gets its own file.
        const auto path = dir / ("grid" + std::to_string(g.characters) + ".odt");
        writeOdt(book, path, o);
        args.push_back(path.string());
        options.push_back(o);
    }
    const ProcessResult converted = runProcess(args, dir.path(), dir.path());
    ASSERT_EQ(converted.exitCode, 0) << converted.output;

    for (size_t gi = 0; gi < std::size(grids); ++gi) {
        const Grid& g = grids[gi];
        const std::string name = "grid" + std::to_string(g.characters);
        const auto pdf = dir / "pdf" / (name + ".pdf");
        const auto html = dir / (name + ".html");
        const ProcessResult boxes = runProcess({"pdftotext", "-bbox", pdf.string(), html.string()}, dir.path());
        ASSERT_EQ(boxes.exitCode, 0) << name << "\n" << boxes.output << converted.output;
        const auto pages = s_pdfPages(s_readTextFile(html));

        // Page numbers: the digits on a page (the text has none).
        std::vector<std::string> numbers;
        for (const auto& page : pages) {
            std::vector<PdfWord> digits;
            for (const PdfWord& w : page) {
                if (!w.text.empty() && std::all_of(w.text.begin(), w.text.end(), [](char c) { return c >= '0' && c <= '9'; }))
                    digits.push_back(w);
            }
            // The digits are sorted by their left edge, so that a page number printed as several
            // words reads left to right.
            std::sort(digits.begin(), digits.end(), [](const PdfWord& a, const PdfWord& b) { return a.xMin < b.xMin; });
            std::string number;
            for (const PdfWord& w : digits)
                number += w.text;
            numbers.push_back(number);
        }
        // The cover pages are the leading pages that carry no number, and after them every page
        // must be numbered 1, 2, 3 and so on.
        const size_t coverPages = std::find_if(numbers.begin(), numbers.end(), [](const std::string& n) { return !n.empty(); })
            - numbers.begin();
        EXPECT_EQ(coverPages, g.longSynopsis ? 2u : 1u) << name;
        // The check needs at least two full body pages besides the last one, which is skipped
        // below.
        ASSERT_GE(pages.size(), coverPages + 3) << name;
        std::vector<std::string> expected(coverPages);
        for (size_t i = coverPages; i < pages.size(); ++i)
            expected.push_back(std::to_string(i - coverPages + 1));
        EXPECT_EQ(numbers, expected) << name;

        // The grid: lines run right to left across the text area, centred in it;
        // characters run down from the top margin.
        const std::string styles = s_odtStylesXml(options[gi]);
        // A grid line's pitch is the base height plus the ruby height, and a character cell is the
        // base height alone.
        const double pitch = s_bodyGridPoints(styles, "style:layout-grid-base-height")
            + s_bodyGridPoints(styles, "style:layout-grid-ruby-height");
        const double cell = s_bodyGridPoints(styles, "style:layout-grid-base-height");
        const double margin = 2 * 72 / 2.54;
        size_t emptyLines = 0;
        // The last page is skipped because it may be only partly filled.
        for (size_t p = coverPages; p + 1 < pages.size(); ++p) {
            const double pageWidth = 29.7 * 72 / 2.54;
            // The grid is centred across the text area. For example, 34 lines at 0.724cm are
            // 24.616cm inside the 25.7cm text area, so the right edge sits 0.542cm inside the
            // right margin.
            const double right = pageWidth - margin - (pageWidth - 2 * margin - g.lines * pitch) / 2;
            // A grid line counts as used when any glyph sits on it: with the stand-in
            // for the missing Mincho font, a text line carrying ruby is taller than
            // one grid line and takes two, its ruby on the first.
            std::map<long, size_t> lineCharacters; // grid line -> characters inside the grid
            for (const PdfWord& w : pages[p]) {
                // Page numbers are left out of the grid count.
                if (std::isdigit(static_cast<unsigned char>(w.text[0])))
                    continue;
                // The line index is the distance of the word's centre from the grid's right edge,
                // divided by the pitch and rounded down, so the rightmost line is 0.
                const long line = static_cast<long>(std::floor((right - (w.xMin + w.xMax) / 2) / pitch));
                EXPECT_TRUE(line >= 0 && line < long(g.lines)) << name << " page " << p + 1 << ": " << w.text
                                                                << " at x " << w.xMin << " lies off the grid";
                size_t& count = lineCharacters[line];
                const bool base = w.xMax - w.xMin > 8; // ruby glyphs are smaller
                // Only base glyphs whose centre lies above the bottom of the character column are
                // counted, so punctuation hanging below the last cell is not.
                if (base && (w.yMin + w.yMax) / 2 < margin + g.characters * cell) // not hanging punctuation
                    ++count;
            }
            size_t longest = 0;
            for (const auto& [line, count] : lineCharacters)
                longest = std::max(longest, count);
            // At least one line on each full page must hold exactly as many characters as the grid
            // gives a line.
            EXPECT_EQ(longest, g.characters) << name << " page " << p + 1;
            // Any grid line with no glyph on it counts as empty. The count is capped at g.lines so
            // that it cannot underflow.
            emptyLines += g.lines - std::min<size_t>(g.lines, lineCharacters.size());
        }
        // A one-line paragraph taking two grid lines would leave a blank line beside it.
        EXPECT_LE(emptyLines, kBlankGridLines) << name;
    }
}

} // namespace
