// The OPML exporter over a real vault: the exact bytes of the file, its escaping, xmllint's
// verdict, and that a failed export leaves neither a temporary file nor a changed destination.
#include "io/export/KolvaOpmlExporter.h"

#include "io/KolvaIoTestSupport.h"
#include "io/export/KolvaOpmlWriter.h"

#include <gtest/gtest.h>

#include <ctime>
#include <regex>

using namespace kolva_test;
namespace fs = std::filesystem;

namespace {

class KolvaOpmlExporterTest : public KolvaIoSessionTest {
protected:
    // Every call returns the same path, so a second export in a test overwrites the file that the
    // first export wrote.
    fs::path destination() const { return outFolder() / "book.opml"; }
    // The file with its creation-time line masked.
    std::string exported()
    {
        const std::string text = s_readTextFile(destination());
        // The creation time comes from the clock at export, so the text between the tags is
        // replaced by "*". That lets a test compare the whole file byte for byte.
        return std::regex_replace(text, std::regex("<dateCreated>[^<]*</dateCreated>"),
                                  "<dateCreated>*</dateCreated>");
    }
    // Only includeBody is set here; every other option keeps its default value.
    KolvaOpmlExportOptions withBodies()
    {
        KolvaOpmlExportOptions options;
        options.includeBody = true;
        return options;
    }
};

TEST_F(KolvaOpmlExporterTest, WritesTheFormatLineByLine)
{
    // The CR LF in the body must come out as the character references &#13;&#10; inside _note.
    const uint32_t chapter = appendWithBody(genericRoot(), "第一章", "一行目\r\n二行目");
    // The name holds all five XML special characters, and the tab in the body must become &#9;.
    appendWithBody(chapter, "\"A\" & 'B' <c>", "tab\there");
    // A node without a body writes no _note, even when bodies are included.
    append(chapter, "本文なし");
    RecordingProgress progress;

    // On success exportNodes returns the path that it wrote.
    EXPECT_EQ(KolvaOpmlExporter::exportNodes(&session(), {chapter}, destination(), withBodies(), &progress),
              destination());

    EXPECT_EQ(exported(), "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
                          "<opml version=\"1.0\">\n"
                          "<head>\n"
                          "<title>Sorvandel OPML Export</title>\n"
                          "<dateCreated>*</dateCreated>\n"
                          "</head>\n"
                          "<body>\n"
                          "<outline text=\"第一章\" _note=\"一行目&#13;&#10;二行目\">\n"
                          "<outline text=\"&quot;A&quot; &amp; &apos;B&apos; &lt;c&gt;\" _note=\"tab&#9;here\" />\n"
                          "<outline text=\"本文なし\" />\n"
                          "</outline>\n"
                          "</body>\n"
                          "</opml>\n");
    // The chapter and its two children make three nodes, so the maximum is 3 and there is one step
    // per node written, with the description set once.
    EXPECT_EQ(progress.maximum, 3u);
    EXPECT_EQ(progress.steps, (std::vector<uint64_t>{1, 2, 3}));
    EXPECT_EQ(progress.descriptions, (std::vector<std::string>{"OPMLファイルを書き出しています..."}));
    // xmllint --noout prints nothing and exits 0 only on a well-formed file; its output is
    // attached if it fails.
    const CliResult lint = runTool({"xmllint", "--noout", destination().string()});
    EXPECT_EQ(lint.exitCode, 0) << lint.out;

    // Without bodies no "_note" is written.
    KolvaOpmlExporter::exportNodes(&session(), {chapter}, destination(), {}, nullptr);
    EXPECT_EQ(exported().find("_note"), std::string::npos);
}

TEST_F(KolvaOpmlExporterTest, AParentAndItsChildWriteTheChildTwice)
{
    const uint32_t parent = append(genericRoot(), "親");
    const uint32_t child = append(parent, "子");
    append(child, "孫");
    RecordingProgress progress;
    // Both the parent and its child are selected, so the child's subtree is written under the
    // parent and again on its own: 3 + 2 = 5 nodes.
    KolvaOpmlExporter::exportNodes(&session(), {parent, child}, destination(), {}, &progress);
    const std::string text = exported();
    size_t count = 0;
    // Searching again from at + 1 counts each match once.
    for (size_t at = text.find("text=\"孫\""); at != std::string::npos; at = text.find("text=\"孫\"", at + 1))
        ++count;
    EXPECT_EQ(count, 2u);
    EXPECT_EQ(progress.maximum, 5u);
    // The estimate counts the same five nodes without writing, so it agrees with the export on
    // duplicated subtrees.
    EXPECT_EQ(KolvaOpmlExporter::estimateSize(outline(), {parent, child}, false).nodeCount, 5u);
}

TEST_F(KolvaOpmlExporterTest, FailuresLeaveTheDestinationAndNoTemporaryFile)
{
    const uint32_t good = appendWithBody(genericRoot(), "良い", "本文");
    // The \x01 byte in the name is rejected by the escaping functions.
    const uint32_t bad = append(genericRoot(), std::string("制御\x01文字"));
    // Earlier content in the destination, which every failing case must leave unchanged.
    s_writeTextFile(destination(), "earlier export");
    // The whole folder is compared, so a temporary file left behind would also show up.
    const auto before = folderSnapshot(outFolder());

    struct Case {
        const char* what;
        std::vector<uint32_t> nodes;
        KolvaOpmlExportOptions options;
        std::string message;
    };
    KolvaOpmlExportOptions noRoom;
    noRoom.checkFreeSpace = true;
    noRoom.freeSpaceKnown = true;
    // Only 1,000,000 bytes are free, but the required size is the estimate plus a 1 MiB margin.
    // Both amounts print as 0.00 GB at two decimals.
    noRoom.freeBytes = 1000000;
    const Case cases[] = {
        {"control byte in a name", {good, bad}, {}, "OPMLに書き出せない制御文字が含まれています。"},
        {"no room (the margin alone is 1 MiB)", {good}, noRoom,
         "OPMLエクスポート先の空き容量が不足しています。必要容量の概算: 0.00 GB / 空き容量: 0.00 GB"},
        {"empty list", {}, {}, "OPMLエクスポート対象がありません。"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(exceptionText([&] { KolvaOpmlExporter::exportNodes(&session(), c.nodes, destination(), c.options,
                                                                    nullptr); }),
                  c.message);
        // After each failure the destination still holds "earlier export" and no new file exists.
        EXPECT_EQ(folderSnapshot(outFolder()), before);
    }
    EXPECT_EQ(exceptionText([&] { KolvaOpmlExporter::exportNodes(nullptr, {good}, destination(), {}, nullptr); }),
              "保管庫が開かれていません。");
    EXPECT_EQ(exceptionText([&] { KolvaOpmlExporter::exportNodes(&session(), {good}, fs::path(), {}, nullptr); }),
              "OPMLエクスポート先が未指定です。");
    EXPECT_EQ(exceptionText([&] { KolvaOpmlExporter::exportNodes(&session(), {999999}, destination(), {}, nullptr); }),
              "invalid node index");
    // A bare file name has no parent folder, so exportFolderOf throws.
    EXPECT_EQ(exceptionText([] { KolvaOpmlExporter::exportFolderOf("book.opml"); }),
              "OPMLエクスポート先フォルダーが未指定です。");
}

TEST_F(KolvaOpmlExporterTest, EstimateCountsNamesAndBodiesWithSaturatingMargin)
{
    const uint32_t node = appendWithBody(genericRoot(), "abc", "一二三四");
    const KolvaOpmlSizeEstimate withBody = KolvaOpmlExporter::estimateSize(outline(), {node}, true);
    EXPECT_EQ(withBody.nodeCount, 1u);
    // Worked: 1024 + 128 + 18 + 64 = 1234. Without bodies the 64 falls away, leaving the 1170
    // checked below.
    EXPECT_EQ(withBody.estimatedBytes, 1024u + 128u + 6u * 3u + 16u * 4u);
    // The required size is the estimate plus a margin of 1048576 bytes (1 MiB).
    EXPECT_EQ(withBody.requiredBytes, withBody.estimatedBytes + 1048576u);
    EXPECT_EQ(KolvaOpmlExporter::estimateSize(outline(), {node}, false).estimatedBytes, 1024u + 128u + 18u);
}

// The attribute form also escapes both quote marks and turns tab, CR and LF into character
// references. The text form escapes only &, < and >. DEL (0x7f) and non-ASCII bytes pass through
// unchanged in both forms.
TEST(KolvaOpmlEscaping, AttributeAndTextRules)
{
    struct Case {
        std::string in;
        std::string attribute;
        std::string text;
    };
    const Case cases[] = {
        {"a&b", "a&amp;b", "a&amp;b"},
        {"<x>", "&lt;x&gt;", "&lt;x&gt;"},
        {"\"q\" 'a'", "&quot;q&quot; &apos;a&apos;", "\"q\" 'a'"},
        {"\t\r\n", "&#9;&#13;&#10;", "\t\r\n"},
        {"\x7f日本", "\x7f日本", "\x7f日本"},
        {"", "", ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(s_escapeOpmlAttribute(c.in), c.attribute) << c.in;
        EXPECT_EQ(s_escapeOpmlText(c.in), c.text) << c.in;
    }
    // std::string("\0", 1) gives a one-byte string holding NUL, since the plain literal
    // constructor would stop at it. Bytes below 0x20 other than tab, CR and LF throw.
    for (const std::string& text : {std::string("\x01"), std::string("a\x1f"), std::string("\0", 1)}) {
        EXPECT_EQ(exceptionText([&] { s_escapeOpmlAttribute(text); }), "OPMLに書き出せない制御文字が含まれています。");
        EXPECT_EQ(exceptionText([&] { s_escapeOpmlText(text); }), "OPMLに書き出せない制御文字が含まれています。");
    }
}

TEST(KolvaOpmlDateCreated, ShowsTheZoneOffsetWithItsSign)
{
    struct Case {
        const char* zone;
        const char* expected;
    };
    // 1706702400 is 2024-01-31 12:00:00 UTC. POSIX TZ strings invert the sign: JST-9 is nine hours
    // east (+0900), EST5 is five hours west (-0500), and IST-5:30 shows the minutes.
    const Case cases[] = {
        {"UTC0", "2024-01-31 12:00:00 +0000"},
        {"JST-9", "2024-01-31 21:00:00 +0900"},
        {"EST5", "2024-01-31 07:00:00 -0500"},
        {"IST-5:30", "2024-01-31 17:30:00 +0530"},
    };
    for (const Case& c : cases) {
        // KolvaScopedEnv sets TZ for this iteration only. tzset makes the C library read the new
        // value before any local time is formatted.
        KolvaScopedEnv zone("TZ", c.zone);
        ::tzset();
        EXPECT_EQ(s_formatOpmlDateCreated(1706702400), c.expected) << c.zone;
    }
    ::tzset();
}

} // namespace
