// The ODT builder: styles and content read back from the archive, and documents
// that LibreOffice converts to PDF and plain text.
#include "io/KolvaOdtBuilder.h"

#include "KolvaOutputTestSupport.h"
#include "support/KolvaFileFaultRun.h"

#include <gtest/gtest.h>

#include <regex>

using namespace kolva_test;

namespace {

const std::u16string kRichBody = u"吾輩は猫《ねこ》である。\n"
                                 u"｜東京タワー《とうきょうタワー》へ & <行く> \"引用\" 'アポ'\tタブ\r\n"
                                 u"「こんにちは、\n漢字《かんじ》の世界」\n"
                                 u"\n"
                                 u"次の行。\n"
                                 u"\n\n\n"
                                 u"新しい場面。漢字《かんじ》。\n"
                                 u"＊＊＊＊\n"
                                 u"最後の場面。\n";

KolvaSceneChangeSettings s_keepBlankLines()
{
    KolvaSceneChangeSettings settings;
    settings.preserveBlankLines = true;
    return settings;
}

// The part of content.xml after the cover page's synopsis paragraph.
std::string s_body(const std::string& content)
{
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
        const char* first; // ... and of the first-page layout
    } cases[] = {
        {42, 34, "34", "0.406cm|0.318cm", "0.404cm|0.318cm"},
        {0, 9, "10", "0.853cm|0.668cm", "0.848cm|0.668cm"},
        {19, 10, "10", "0.853cm|0.668cm", "0.848cm|0.668cm"},
        {20, 60, "60", "0.853cm|0.668cm", "0.848cm|0.668cm"},
        {81, 61, "60", "0.213cm|0.167cm", "0.212cm|0.167cm"},
        {4000000000u, 4000000000u, "60", "0.213cm|0.167cm", "0.212cm|0.167cm"},
    };
    for (const Case& c : cases) {
        KolvaOdtOptions options;
        options.pageCharacters = c.characters;
        options.pageLines = c.lines;
        const std::string styles = s_odtStylesXml(options);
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
        EXPECT_EQ(s_readTextFile(path), "earlier document") << c.what;
        EXPECT_EQ(listFolder(dir.path()), std::vector<std::string>{"book.odt"}) << c.what;
    }
    std::filesystem::remove(path);
    EXPECT_THROW(writeOdt({makeSource({}, u"a\vb")}, path, {}), std::runtime_error);
    EXPECT_TRUE(listFolder(dir.path()).empty());

    EXPECT_EQ(messageOf([&] { writeOdt({}, path, {}); }), "ODT出力対象がありません。");
    EXPECT_EQ(messageOf([&] { writeOdt({makeSource({}, u"a")}, {}, {}); }), "ODT出力先が未指定です。");
}

// Every write, flush and rename of a book failed in turn: the earlier file of the name stays
// whole or the new book is there whole; no temporary file is left beside it.
TEST(KolvaOdtBuilder, BookFailedAtEachFileCallLeavesOldOrNew)
{
    KolvaTestTempDir dir;
    const auto path = dir / "book.odt";
    const auto reference = dir / "reference" / "book.odt";
    std::filesystem::create_directories(reference.parent_path());
    const std::vector<KolvaManuscriptOutputSource> sources{makeSource({u"一"}, kRichBody)};
    writeOdt(sources, reference, {});
    const std::string book = s_readTextFile(reference);
    std::filesystem::remove_all(reference.parent_path());

    forEachFileFault([&] { s_writeTextFile(path, "earlier document"); }, [&] { writeOdt(sources, path, {}); },
        [&](const FileFaultRun& run) {
            EXPECT_EQ(listFolder(dir.path()), std::vector<std::string>{"book.odt"});
            const std::string now = s_readTextFile(path);
            if (run.threw) {
                EXPECT_NE(run.error.find("KolvaStoreZipWriter.cpp("), std::string::npos) << run.error;
                EXPECT_EQ(now, "earlier document");
                return;
            }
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
    std::vector<std::string> txtArgs = {pdfArgs[0], pdfArgs[1], "--headless", "--convert-to", "txt:Text (encoded):UTF8",
        "--outdir", (dir / "txt").string()};
    for (const Fixture& f : fixtures) {
        const auto path = dir / (f.name + ".odt");
        writeOdt(book, path, f.options);
        pdfArgs.push_back(path.string());
        txtArgs.push_back(path.string());
    }
    const ProcessResult pdf = runProcess(pdfArgs, dir.path(), dir.path());
    ASSERT_EQ(pdf.exitCode, 0) << pdf.output;
    const ProcessResult txt = runProcess(txtArgs, dir.path(), dir.path());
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
        if (f.options.title.empty()) {
            EXPECT_NE(text.find("【作品タイトル】"), std::string::npos) << f.name << "\n" << text;
            EXPECT_NE(text.find("【ペンネーム】"), std::string::npos) << f.name;
        } else {
            EXPECT_NE(text.find("吾輩は猫である"), std::string::npos) << f.name;
            EXPECT_EQ(text.find("【作品タイトル】"), std::string::npos) << f.name;
        }
        if (f.options.writeHeadings) {
            EXPECT_NE(text.find("第二章"), std::string::npos) << f.name;
        }
    }
}

} // namespace
