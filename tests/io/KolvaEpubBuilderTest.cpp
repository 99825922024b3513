// The EPUB builder: the book's parts read back from the archive, and every kind of
// book checked by epubcheck, the validator reading systems are measured against.
#include "io/KolvaEpubBuilder.h"

#include "KolvaOutputTestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <future>
#include <regex>

using namespace kolva_test;

namespace {

// A body that touches every block kind, the escapes and all three ruby forms.
const std::u16string kRichBody = u"---\ntitle: 前付け\n---\n"
                                 u"吾輩は猫《ねこ》である。名前はまだ無い。\n"
                                 u"｜東京タワー《とうきょうタワー》へ & <行く> \"引用\" 'アポ'\tタブ\r\n"
                                 u"「こんにちは、\n漢字《かんじ》の世界」\n"
                                 u"\n"
                                 u"𩸽《ほっけ》を食べた。｜《かな》は括弧のまま。\n"
                                 u"\n\n\n"
                                 u"新しい場面。漢字《かんじ》、漢字《かんず》。\n"
                                 u"＊＊＊＊\n"
                                 u"最後の場面。漢字《かんじ》。\n";

// The tests that take these settings expect the lone blank line in kRichBody to come out as a
// "blank" paragraph and the run of three blank lines as a "soft-scene" one.
KolvaSceneChangeSettings s_keepBlankLines()
{
    KolvaSceneChangeSettings settings;
    settings.preserveBlankLines = true;
    return settings;
}

// Writes the book to dir/name, checks that writeEpub returns the same path, and returns the
// archive as a map from entry name to contents. The map loses archive order, so tests that check
// order read the archive with readZip instead. Calling it again with the same name rebuilds the
// file, and the tests then read the newer book.
std::map<std::string, std::string> s_build(const KolvaTestTempDir& dir, const std::string& name,
    const std::vector<KolvaManuscriptOutputSource>& sources, const KolvaEpubOptions& options)
{
    const auto path = dir / name;
    EXPECT_EQ(writeEpub(sources, path, options), path);
    return zipContents(path);
}

TEST(KolvaEpubBuilder, ArchiveLayoutAndPackage)
{
    KolvaTestTempDir dir;
    KolvaEpubOptions options;
    options.title = u"猫 & 犬";
    options.author = u"夏目<漱石>";
    const auto path = dir / "book.epub";
    writeEpub({makeSource({u"第一部", u"一"}, u"本文。"), makeSource({}, u"二。")}, path, options);

    // readZip keeps the entries in archive order, which the name list below depends on.
    const auto entries = readZip(s_readTextFile(path));
    std::vector<std::string> names;
    for (const auto& e : entries)
        names.push_back(e.name);
    EXPECT_EQ(names, (std::vector<std::string>{"mimetype", "META-INF/container.xml", "EPUB/package.opf",
                         "EPUB/nav.xhtml", "EPUB/styles/book.css", "EPUB/text/chapter-0001.xhtml",
                         "EPUB/text/chapter-0002.xhtml"}));
    // The mimetype entry comes first and is stored (method 0), so a reader can find it without
    // inflating anything.
    EXPECT_EQ(entries[0].method, 0u);
    EXPECT_EQ(entries[0].data, "application/epub+zip");
    // A ZIP local header has 30 fixed bytes; with no extra field the 8-byte name "mimetype"
    // follows at byte 30 and then its 20 stored bytes, 28 bytes in all.
    EXPECT_EQ(s_readTextFile(path).substr(30, 28), "mimetypeapplication/epub+zip");
    // Every other entry uses method 8, deflate.
    for (size_t i = 1; i < entries.size(); ++i)
        EXPECT_EQ(entries[i].method, 8u) << entries[i].name;

    // Index 2 is package.opf by the order checked above.
    const std::string& opf = entries[2].data;
    EXPECT_TRUE(opf.starts_with(R"(<?xml version="1.0" encoding="UTF-8"?><package xmlns="http://www.idpf.org/2007/opf")"
                                R"( version="3.0" unique-identifier="bookid">)"));
    // The identifier must be a version-4 UUID: a 4 opens the third group, and 8, 9, a or b opens
    // the fourth.
    EXPECT_TRUE(std::regex_search(opf, std::regex(R"(<dc:identifier id="bookid">urn:uuid:[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}</dc:identifier>)")));
    // The title and the author are XML-escaped: the & becomes &amp; and the angle brackets become
    // &lt; and &gt;.
    EXPECT_NE(opf.find("<dc:title>猫 &amp; 犬</dc:title><dc:language>ja</dc:language><dc:creator>夏目&lt;漱石&gt;</dc:creator>"),
        std::string::npos);
    // The modification time is UTC to the second, with a trailing Z.
    EXPECT_TRUE(std::regex_search(opf, std::regex(R"(<meta property="dcterms:modified">\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ</meta></metadata>)")));
    EXPECT_NE(opf.find(R"(<item id="chapter-0002" href="text/chapter-0002.xhtml" media-type="application/xhtml+xml"/></manifest>)"
                       R"(<spine><itemref idref="chapter-0001"/><itemref idref="chapter-0002"/></spine></package>)"),
        std::string::npos);

    const std::string& nav = entries[3].data;
    EXPECT_NE(nav.find("<title>猫 &amp; 犬</title>"), std::string::npos);
    // A table-of-contents label joins the headings with " / ". The second source has no headings,
    // so it is labelled 本文, and its page title is 本文 too.
    EXPECT_NE(nav.find(R"(<ol><li><a href="text/chapter-0001.xhtml">第一部 / 一</a></li>)"
                       R"(<li><a href="text/chapter-0002.xhtml">本文</a></li></ol>)"),
        std::string::npos);
    EXPECT_TRUE(entries[4].data.starts_with("html { writing-mode: horizontal-tb; -epub-writing-mode: horizontal-tb; }\n"));
    // Pins the stylesheet at seven lines, so any added or removed rule shows up here.
    EXPECT_EQ(countOf(entries[4].data, "\n"), 7u);
    EXPECT_NE(entries[6].data.find("<title>本文</title>"), std::string::npos);
}

TEST(KolvaEpubBuilder, VerticalBookPagesRightToLeft)
{
    KolvaTestTempDir dir;
    KolvaEpubOptions options;
    options.verticalWriting = true;
    const auto book = s_build(dir, "v.epub", {makeSource({}, u"縦書き")}, options);
    // A vertical book turns pages right to left and sets vertical-rl writing mode, where the
    // default book is horizontal-tb.
    EXPECT_NE(book.at("EPUB/package.opf").find(R"(<spine page-progression-direction="rtl"><itemref)"), std::string::npos);
    EXPECT_TRUE(book.at("EPUB/styles/book.css").starts_with("html { writing-mode: vertical-rl; -epub-writing-mode: vertical-rl; }\n"));
}

TEST(KolvaEpubBuilder, EmptyOrBlankNamesFallBack)
{
    KolvaTestTempDir dir;
    // Each blank form (empty, a space, mixed white space) rebuilds e.epub. The title falls back to
    // 無題, the creator element is left out, and the table of contents is titled 目次.
    for (const std::u16string blank : {u"", u" ", u" \t\r\n"}) {
        KolvaEpubOptions options;
        options.title = blank;
        options.author = blank;
        const auto book = s_build(dir, "e.epub", {makeSource({blank}, u"本文"), makeSource({u"\u3000"}, u"本文")}, options);
        const std::string& opf = book.at("EPUB/package.opf");
        EXPECT_NE(opf.find("<dc:title>無題</dc:title>"), std::string::npos);
        EXPECT_EQ(opf.find("dc:creator"), std::string::npos);
        const std::string& nav = book.at("EPUB/nav.xhtml");
        EXPECT_NE(nav.find("<title>目次</title>"), std::string::npos);
        // A heading that is only white space gets the same 本文 label as a chapter with no headings.
        EXPECT_NE(nav.find(R"(<a href="text/chapter-0001.xhtml">本文</a>)"), std::string::npos);
        EXPECT_NE(nav.find("<a href=\"text/chapter-0002.xhtml\">\u3000</a>"), std::string::npos); // not XML white space
    }
}

TEST(KolvaEpubBuilder, ChapterBody)
{
    KolvaTestTempDir dir;
    // With mergeDialogueLines the two lines inside 「…」 become one paragraph; without it they stay
    // apart, joined by <br />.
    struct Case {
        bool mergeDialogueLines;
        const char* dialogue;
    } cases[] = {
        {true, R"(<p class="dialogue">「こんにちは、<ruby>漢字<rt>かんじ</rt></ruby>の世界」</p>)"},
        {false, R"(<p class="dialogue">「こんにちは、<br /><ruby>漢字<rt>かんじ</rt></ruby>の世界」</p>)"},
    };
    for (const Case& c : cases) {
        KolvaEpubOptions options;
        options.mergeDialogueLines = c.mergeDialogueLines;
        // The marker holds an ampersand so the test can see that the hard-scene paragraph escapes
        // its text.
        options.sceneChangeMarker = u"◇&◇";
        const auto book = s_build(dir, "c.epub", {makeSource({u"章"}, kRichBody, false, s_keepBlankLines())}, options);
        const std::string& xhtml = book.at("EPUB/text/chapter-0001.xhtml");
        // The front matter between the --- lines does not reach the body. A \r\n ends a line like
        // \n, and a tab becomes &#9;. ｜ marks where a ruby base starts. 𩸽《ほっけ》 stays as plain
        // text, and an empty base after ｜ keeps its brackets but loses the bar. The three blank
        // lines give a soft scene break, and ＊＊＊＊ gives a hard one that prints the marker.
        const std::string expected =
            R"(<body><section epub:type="chapter"><h1>章</h1>)"
            R"(<p class="body">吾輩は<ruby>猫<rt>ねこ</rt></ruby>である。名前はまだ無い。</p>)"
            R"(<p class="body"><ruby>東京タワー<rt>とうきょうタワー</rt></ruby>へ &amp; &lt;行く&gt; &quot;引用&quot; &apos;アポ&apos;&#9;タブ</p>)"
            + std::string(c.dialogue)
            + R"(<p class="blank">&#160;</p>)"
              R"(<p class="body">𩸽《ほっけ》を食べた。《かな》は括弧のまま。</p>)"
              R"(<p class="soft-scene">&#160;</p>)"
              R"(<p class="body">新しい場面。<ruby>漢字<rt>かんじ</rt></ruby>、<ruby>漢字<rt>かんず</rt></ruby>。</p>)"
              R"(<p class="hard-scene">◇&amp;◇</p>)"
              R"(<p class="body">最後の場面。<ruby>漢字<rt>かんじ</rt></ruby>。</p>)"
              R"(</section></body></html>)";
        // find rather than equality, because the head before the body is checked separately below.
        EXPECT_NE(xhtml.find(expected), std::string::npos) << xhtml;
        EXPECT_TRUE(xhtml.starts_with(R"(<?xml version="1.0" encoding="UTF-8"?><!DOCTYPE html><html xmlns="http://www.w3.org/1999/xhtml")"
                                      R"( xmlns:epub="http://www.idpf.org/2007/ops" lang="ja" xml:lang="ja"><head><title>章</title>)"
                                      R"(<link rel="stylesheet" type="text/css" href="../styles/book.css" /></head>)"));
    }
}

TEST(KolvaEpubBuilder, NineHeadingLevelsAndHeadingsOff)
{
    KolvaTestTempDir dir;
    std::vector<std::u16string> nine;
    for (int i = 1; i <= 9; ++i)
        nine.push_back(u"見出し" + std::u16string(1, char16_t(u'0' + i)));
    auto book = s_build(dir, "h.epub", {makeSource(nine, u"本文")}, KolvaEpubOptions{});
    const std::string& xhtml = book.at("EPUB/text/chapter-0001.xhtml");
    // Headings past the sixth level all use h6, since XHTML has no h7.
    EXPECT_NE(xhtml.find("<h1>見出し1</h1><h2>見出し2</h2><h3>見出し3</h3><h4>見出し4</h4><h5>見出し5</h5>"
                         "<h6>見出し6</h6><h6>見出し7</h6><h6>見出し8</h6><h6>見出し9</h6><p class=\"body\">"),
        std::string::npos);

    KolvaEpubOptions off;
    // With headings off, no heading element is written, yet the page title still joins the
    // headings.
    off.writeHeadings = false;
    book = s_build(dir, "h.epub", {makeSource({u"部", u"章"}, u"本文")}, off);
    const std::string& plain = book.at("EPUB/text/chapter-0001.xhtml");
    EXPECT_EQ(plain.find("<h1>"), std::string::npos);
    EXPECT_NE(plain.find("<title>部 / 章</title>"), std::string::npos);
}

TEST(KolvaEpubBuilder, RubyPolicies)
{
    KolvaTestTempDir dir;
    // Two identical ruby pairs and one with a different reading, so the policies below can be told
    // apart by the count.
    const std::u16string body = u"漢字《かんじ》と漢字《かんじ》と漢字《かんず》。";
    struct Case {
        uint32_t policy;
        size_t first, second; // ruby elements in chapter 1 and chapter 2
    } cases[] = {{0, 3, 3}, {1, 2, 2}, {2, 2, 0}, {7, 2, 2}}; // other values count per chapter
    for (const Case& c : cases) {
        KolvaEpubOptions options;
        options.rubyPolicy = c.policy;
        const auto book = s_build(dir, "r.epub", {makeSource({}, body), makeSource({}, body)}, options);
        EXPECT_EQ(countOf(book.at("EPUB/text/chapter-0001.xhtml"), "<ruby>"), c.first) << c.policy;
        EXPECT_EQ(countOf(book.at("EPUB/text/chapter-0002.xhtml"), "<ruby>"), c.second) << c.policy;
        // Even when every ruby is dropped, the paragraph and its text are still written.
        EXPECT_NE(book.at("EPUB/text/chapter-0002.xhtml").find("。</p>"), std::string::npos);
    }
}

TEST(KolvaEpubBuilder, ControlCharactersFailWithoutLeavingAFile)
{
    KolvaTestTempDir dir;
    const auto path = dir / "book.epub";
    // An earlier book sits at the target so each failure can be shown to leave it untouched.
    s_writeTextFile(path, "earlier book");
    struct Case {
        const char* what;
        std::vector<std::u16string> headings;
        std::u16string body;
        std::u16string title;
    } cases[] = {
        {"form feed in a body line", {}, u"一行目\f二行目", u""},
        {"form feed in a heading", {u"見\f出し"}, u"本文", u""},
        {"form feed in the title", {}, u"本文", u"題\f名"},
        {"noncharacter in a body line", {}, u"本\uFFFF文", u""},
    };
    for (const Case& c : cases) {
        KolvaEpubOptions options;
        options.title = c.title;
        EXPECT_EQ(messageOf([&] { writeEpub({makeSource(c.headings, c.body)}, path, options); }),
            "EPUBに書き出せない制御文字が含まれています。")
            << c.what;
        EXPECT_EQ(s_readTextFile(path), "earlier book") << c.what;
        // Only the earlier book remains in the folder: a failed write leaves no partial or
        // temporary file beside it.
        EXPECT_EQ(listFolder(dir.path()), std::vector<std::string>{"book.epub"}) << c.what;
    }
    // With no earlier book, a failed write leaves the folder empty.
    std::filesystem::remove(path);
    EXPECT_THROW(writeEpub({makeSource({}, u"a\fb")}, path, {}), std::runtime_error);
    EXPECT_TRUE(listFolder(dir.path()).empty());

    // An empty source list and an empty destination each fail with a message of their own.
    EXPECT_EQ(messageOf([&] { writeEpub({}, path, {}); }), "EPUB出力対象がありません。");
    EXPECT_EQ(messageOf([&] { writeEpub({makeSource({}, u"a")}, {}, {}); }), "EPUB出力先が未指定です。");
}

// Copies the one source count times, so every chapter page has the same content.
std::vector<KolvaManuscriptOutputSource> s_manyChapters(size_t count)
{
    std::vector<KolvaManuscriptOutputSource> sources;
    sources.reserve(count);
    const KolvaManuscriptOutputSource one = makeSource({u"部", u"話"}, u"短い本文。漢字《かんじ》。");
    for (size_t i = 0; i < count; ++i)
        sources.push_back(one);
    return sources;
}

// Runs epubcheck on its own thread. dir is captured by reference, so the future must be waited on
// while dir is alive, as the loop below does. The book path is captured by value.
std::future<ProcessResult> s_startEpubcheck(const KolvaTestTempDir& dir, const std::filesystem::path& book)
{
    return std::async(std::launch::async, [&dir, book] { return runProcess(epubcheckCommand(book), dir.path()); });
}

// All three must hold: exit code 0, no line with ERROR, and epubcheck's own success line.
void s_expectClean(const ProcessResult& r, const std::string& name)
{
    EXPECT_EQ(r.exitCode, 0) << name << "\n" << r.output;
    EXPECT_EQ(r.output.find("ERROR"), std::string::npos) << name << "\n" << r.output;
    EXPECT_NE(r.output.find("No errors or warnings detected"), std::string::npos) << name << "\n" << r.output;
}

// The largest book: chapter numbers grow a fifth digit past 9,999 and keep their order in
// the archive, the manifest, the spine and the table of contents. The smaller fixtures
// below go through epubcheck; this one checks the naming boundary by reading it back.
TEST(KolvaEpubBuilder, TenThousandAndOneChapters)
{
    KolvaTestTempDir dir;
    const auto path = dir / "many.epub";
    writeEpub(s_manyChapters(10001), path, {});

    const auto book = readZip(s_readTextFile(path));
    // Five fixed entries (mimetype, container, package, navigation, stylesheet) come before the
    // chapters.
    ASSERT_EQ(book.size(), 5u + 10001u);
    ASSERT_EQ(book[2].name, "EPUB/package.opf");
    ASSERT_EQ(book[3].name, "EPUB/nav.xhtml");
    for (size_t i = 0; i < 10001; ++i) {
        char expected[48];
        // %04zu pads to four digits but never truncates, so chapter 10000 is named with five
        // digits, matching the builder.
        std::snprintf(expected, sizeof expected, "EPUB/text/chapter-%04zu.xhtml", i + 1);
        ASSERT_EQ(book[5 + i].name, expected) << "entry " << 5 + i;
    }
    EXPECT_EQ(book[5 + 9998].name, "EPUB/text/chapter-9999.xhtml");
    EXPECT_EQ(book[5 + 9999].name, "EPUB/text/chapter-10000.xhtml");
    EXPECT_EQ(book[5 + 10000].name, "EPUB/text/chapter-10001.xhtml");
    // Identical sources must give byte-identical pages whatever their number.
    EXPECT_EQ(book[5 + 9999].data, book[5].data); // the same manuscript, the same page

    const std::string& opf = book[2].data;
    EXPECT_EQ(countOf(opf, "<itemref "), 10001u);
    EXPECT_NE(opf.find(R"(<item id="chapter-9999" href="text/chapter-9999.xhtml" media-type="application/xhtml+xml"/>)"
                       R"(<item id="chapter-10000" href="text/chapter-10000.xhtml" media-type="application/xhtml+xml"/>)"
                       R"(<item id="chapter-10001" href="text/chapter-10001.xhtml" media-type="application/xhtml+xml"/></manifest>)"),
        std::string::npos);
    EXPECT_NE(opf.find(R"(<itemref idref="chapter-9999"/><itemref idref="chapter-10000"/><itemref idref="chapter-10001"/></spine>)"),
        std::string::npos);

    const std::string& nav = book[3].data;
    EXPECT_EQ(countOf(nav, "<li>"), 10001u);
    EXPECT_NE(nav.find(R"(<ol><li><a href="text/chapter-0001.xhtml">部 / 話</a></li>)"), std::string::npos);
    EXPECT_NE(nav.find(R"(<li><a href="text/chapter-9999.xhtml">部 / 話</a></li>)"
                       R"(<li><a href="text/chapter-10000.xhtml">部 / 話</a></li>)"
                       R"(<li><a href="text/chapter-10001.xhtml">部 / 話</a></li></ol>)"),
        std::string::npos);
    // A five-digit number is never zero-padded.
    EXPECT_EQ(nav.find("chapter-00000"), std::string::npos);
}

// Every other kind of book the options can make passes epubcheck without an error.
TEST(KolvaEpubBuilder, FixturesPassEpubcheck)
{
    // A missing epubcheck fails the test rather than skipping it.
    ASSERT_TRUE(haveEpubcheck()) << "epubcheck is not installed (scripts/install-deps.sh installs it)";

    KolvaTestTempDir dir;
    std::vector<std::u16string> nine;
    for (int i = 1; i <= 9; ++i)
        nine.push_back(u"第" + std::u16string(1, char16_t(u'0' + i)) + u"階層");
    const auto rich = [&](std::vector<std::u16string> headings) {
        return makeSource(std::move(headings), kRichBody, false, s_keepBlankLines());
    };
    // The book covers two-level headings, no heading, nine levels, an empty manuscript, and one
    // holding only a scene marker and blank lines.
    const std::vector<KolvaManuscriptOutputSource> book = {
        rich({u"第一部", u"第一章"}), rich({u"第一部", u"第二章"}), rich({}), rich(nine),
        makeSource({u"空の原稿"}, u""), makeSource({u"記号だけ"}, u"＊＊＊＊\n\n\n"),
    };

    struct Fixture {
        std::string name;
        std::vector<KolvaManuscriptOutputSource> sources;
        KolvaEpubOptions options;
    };
    std::vector<Fixture> fixtures;
    // Each fixture starts from the same title and author; tweak then changes only the options that
    // fixture is about.
    const auto add = [&](std::string name, auto&& tweak, std::vector<KolvaManuscriptOutputSource> sources) {
        KolvaEpubOptions options;
        options.title = u"吾輩は猫である";
        options.author = u"夏目 漱石";
        tweak(options);
        fixtures.push_back({std::move(name), std::move(sources), options});
    };
    add("horizontal.epub", [](KolvaEpubOptions&) {}, book);
    add("vertical.epub", [](KolvaEpubOptions& o) { o.verticalWriting = true; }, book);
    add("ruby-per-chapter.epub", [](KolvaEpubOptions& o) { o.rubyPolicy = 1; }, book);
    add("ruby-per-book.epub", [](KolvaEpubOptions& o) { o.rubyPolicy = 2; o.verticalWriting = true; }, book);
    add("headings-off.epub", [](KolvaEpubOptions& o) { o.writeHeadings = false; o.mergeDialogueLines = false; }, book);
    add("nine-levels.epub", [](KolvaEpubOptions&) {}, {rich(nine)});
    add("empty-title-author.epub", [](KolvaEpubOptions& o) { o.title.clear(); o.author.clear(); }, book);
    add("blank-names.epub", [](KolvaEpubOptions& o) { o.title = u" "; o.author = u"\t"; },
        {makeSource({u""}, u"本文"), makeSource({u" ", u""}, u"本文"), makeSource({u"\u3000"}, u"本文")});

    for (const Fixture& f : fixtures)
        writeEpub(f.sources, dir / f.name, f.options);
    // Two checks at a time: each is a Java machine of its own, and all eight at once on a busy
    // machine share the test's cores so thinly that none finishes within its deadline.
    constexpr size_t kAtOnce = 2;
    // Batches of kAtOnce: each batch is waited on in full before the next starts, so the eight
    // fixtures run as four batches of two.
    for (size_t first = 0; first < fixtures.size(); first += kAtOnce) {
        std::vector<std::future<ProcessResult>> checks;
        for (size_t i = first; i < std::min(first + kAtOnce, fixtures.size()); ++i)
            checks.push_back(s_startEpubcheck(dir, dir / fixtures[i].name));
        // checks[i] belongs to fixtures[first + i], which names the failing book in the message.
        for (size_t i = 0; i < checks.size(); ++i)
            s_expectClean(checks[i].get(), fixtures[first + i].name);
    }
}

} // namespace
