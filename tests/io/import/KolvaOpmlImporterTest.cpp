// The OPML importer over a real vault: the round trip with the exporter, the accepted file
// shape, and refused input (no DOCTYPE is ever read) that leaves the vault (the sqlite3
// tool's dump) and the outline as they were. A failure in the create pass is a row of the
// importers' atomicity table.
#include "io/import/KolvaOpmlImporter.h"

#include "io/KolvaIoTestSupport.h"
#include "io/export/KolvaOpmlExporter.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <unistd.h>

using namespace kolva_test;
namespace fs = std::filesystem;

namespace {

// Builds on the shared I/O session fixture, whose helpers (at, bodyOf, appendWithBody, reopen)
// these tests use.
class KolvaOpmlImporterTest : public KolvaIoSessionTest {
protected:
    // Writing to a name that already exists overwrites it, which the loops below rely on when they
    // reuse "t.opml" and "bad.opml".
    fs::path opml(const std::string& name, const std::string& content)
    {
        const fs::path path = m_dir.path() / name;
        s_writeTextFile(path, content);
        return path;
    }
    // Serialises a subtree as name{body}[child;child;], recursing into children and adding
    // brackets only when there are children. For example, chapter1 with child a (holding b) and
    // child c gives "chapter1{}[a{}[b{};];c{本文\n};]".
    std::string shape(uint32_t index, bool withBodies = true)
    {
        const KolvaOutlineNodeData node = at(index);
        std::string out = node.m_name;
        if (withBodies)
            out += "{" + bodyOf(index) + "}";
        if (!node.m_children.empty()) {
            out += "[";
            for (const uint32_t child : node.m_children)
                out += shape(child, withBodies) + ";";
            out += "]";
        }
        return out;
    }
    std::vector<uint32_t> generalChildren() { return at(genericRoot()).m_children; }
    // A textual dump of the vault store, compared before and after refused imports to show the
    // store did not change.
    std::string dump() { return vaultDump(vaultFolder()); }
};

// Prolog and head shared by the refused cases; each case appends its own body and closing tag.
constexpr const char* kHead = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<opml version=\"1.0\"><head><title>T</title></head>";

TEST_F(KolvaOpmlImporterTest, ExportThenImportGivesTheSameTree)
{
    // The 12 MiB body makes the exported note attribute too large for xmllint's default limits.
    const std::string big(12 * 1024 * 1024, 'x');
    const uint32_t top = appendWithBody(genericRoot(), "上 & \"引用\" 'ア'", "a & b <c> \"d\" 'e'");
    const uint32_t child = appendWithBody(top, "改行", "一行目\r\n二行目\n三行目\r末尾\t");
    appendWithBody(child, "空", "");
    appendWithBody(child, "巨大", big);
    appendWithBody(top, "<tag>", "本文");
    const fs::path file = outFolder() / "round.opml";
    KolvaOpmlExportOptions options;
    options.includeBody = true;
    KolvaOpmlExporter::exportNodes(&session(), {top}, file, options, nullptr);
    // The big body needs xmllint's own switch for attributes over 10 MB.
    const CliResult lint = runTool({"xmllint", "--noout", "--huge", file.string()});
    EXPECT_EQ(lint.exitCode, 0) << lint.out;
    // Captured before the import, so the imported copy is compared with the source tree itself.
    const std::string expected = shape(top);

    RecordingProgress progress;
    const uint32_t importRoot = KolvaOpmlImporter::importFile(&session(), file, &progress);

    // The import root is appended as the last general child, collapsed, and holds one document
    // node named by the title the exporter wrote.
    EXPECT_EQ(generalChildren().back(), importRoot);
    const KolvaOutlineNodeData root = at(importRoot);
    EXPECT_NE(root.m_name.find(" にインポート"), std::string::npos);
    EXPECT_FALSE(root.m_isExpand);
    ASSERT_EQ(root.m_children.size(), 1u);
    const uint32_t document = root.m_children[0];
    EXPECT_EQ(at(document).m_name, "Sorvandel OPML Export");
    ASSERT_EQ(at(document).m_children.size(), 1u);
    EXPECT_EQ(shape(at(document).m_children[0]), expected);
    // Equals the five nodes exported (top, 改行, 空, 巨大, <tag>).
    EXPECT_EQ(progress.maximum, 5u);
    EXPECT_EQ(progress.descriptions,
              (std::vector<std::string>{"OPMLファイルを読み込んでいます...", "文書を保存しています..."}));

    // The same after a reopen: it was committed.
    const std::string committed = shape(document);
    reopen();
    EXPECT_EQ(shape(document), committed);

    // A file without the big body passes xmllint with its default limits too.
    const fs::path small = outFolder() / "small.opml";
    // Children of top are 改行 and <tag>, so index 1 exports the small <tag> subtree.
    KolvaOpmlExporter::exportNodes(&session(), {at(top).m_children[1]}, small, options, nullptr);
    const CliResult plainLint = runTool({"xmllint", "--noout", small.string()});
    EXPECT_EQ(plainLint.exitCode, 0) << plainLint.out;
}

// A comment and a processing instruction before the root are skipped. The empty title falls back
// to the file name without its extension, and a non-outline element between outlines is looked
// through. Only the first body is read, outlines outside any body are ignored, and &#10; in a note
// becomes a newline.
TEST_F(KolvaOpmlImporterTest, ReadsTheAcceptedShape)
{
    const fs::path file = opml("chapter1.OPML",
                               "<?xml version=\"1.0\"?><!-- c --><?pi x?>\n"
                               "<opml><head><title></title></head><body>"
                               "<outline text=\"a\" _note=\"\"><group><outline text=\"b\"/></group></outline>"
                               "<outline text=\"c\" _note=\"本文&#10;\"/>"
                               "</body><body><outline text=\"ignored\"/></body>"
                               "<outline text=\"outside\"/></opml>");
    const uint32_t root = KolvaOpmlImporter::importFile(&session(), file, nullptr);
    const uint32_t document = at(root).m_children.at(0);
    EXPECT_EQ(shape(document), "chapter1{}[a{}[b{};];c{本文\n};]");
    // No note: the file's times; an empty note: an empty body with them.
    const KolvaOpmlFileInfo info = KolvaOpmlImporter::readFileInfo(file);
    const uint32_t b = at(at(document).m_children[0]).m_children[0];
    const KolvaDocument doc = session().loadDocument(b);
    EXPECT_EQ(doc.updatedAt.value_or(0), info.updatedAt);
    // Imported nodes arrive collapsed.
    EXPECT_FALSE(at(at(document).m_children[0]).m_isExpand);

    struct Title {
        const char* xml;
        const char* name;
    };
    // Only the first text or CDATA piece of the title is used: "一" drops "二", and "三" drops the
    // CDATA.
    const Title titles[] = {
        {"<title><![CDATA[一]]>二</title>", "一"},
        {"<title>三<![CDATA[四]]></title>", "三"},
    };
    for (const Title& t : titles) {
        const fs::path f = opml("t.opml", std::string("<opml><head>") + t.xml + "</head><body/></opml>");
        const uint32_t r = KolvaOpmlImporter::importFile(&session(), f, nullptr);
        // The part from the first '[' is the document node's name between brackets.
        EXPECT_EQ(shape(r, false).substr(shape(r, false).find('[')), std::string("[") + t.name + ";]");
    }
    // The .opml extension is stripped without case and a trailing slash is ignored; ".opml" leaves
    // an empty name, a name without the extension stays whole, and "/" falls back to "OPML".
    EXPECT_EQ(KolvaOpmlImporter::fileDisplayName("/x/book.opml"), "book");
    EXPECT_EQ(KolvaOpmlImporter::fileDisplayName("/x/a.OpMl/"), "a");
    EXPECT_EQ(KolvaOpmlImporter::fileDisplayName("/x/.opml"), "");
    EXPECT_EQ(KolvaOpmlImporter::fileDisplayName("/x/opml"), "opml");
    EXPECT_EQ(KolvaOpmlImporter::fileDisplayName("/"), "OPML");
}

// Each refused file must throw its listed message and leave the general children unchanged; the
// store dump is compared once, after all cases.
TEST_F(KolvaOpmlImporterTest, RefusedFilesChangeNothing)
{
    struct Case {
        const char* what;
        std::string content;
        std::string message;
    };
    // An entity-expansion document; it is refused because a DOCTYPE is never read.
    const std::string doctype = "<?xml version=\"1.0\"?>\n<!DOCTYPE opml [<!ENTITY a \"aaaaaaaaaa\">"
                                "<!ENTITY b \"&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;\">]>"
                                "<opml><head/><body><outline text=\"&b;\"/></body></opml>";
    // Little-endian UTF-16 with a byte-order mark, built by following each ASCII byte with a zero,
    // so the DOCTYPE must be caught whatever the encoding.
    std::string utf16 = "\xFF\xFE";
    for (const char c : std::string("<!DOCTYPE opml><opml><body/></opml>")) {
        utf16.push_back(c);
        utf16.push_back('\0');
    }
    const Case cases[] = {
        {"root is not opml", "<outline><body/></outline>", "OPMLファイルの形式が不正です。"},
        {"body not under the root", "<opml><head><body/></head></opml>", "OPMLファイルの形式が不正です。"},
        {"no body", "<opml><head/></opml>", "OPMLファイルの形式が不正です。"},
        {"outline without text", std::string(kHead) + "<body><outline _note=\"x\"/></body></opml>",
         "OPML outline の text 属性がありません。"},
        {"ill-formed", std::string(kHead) + "<body><outline text=\"a\"></body></opml>",
         "OPMLファイルの読み込みに失敗しました。"},
        {"entity declarations", doctype, "OPMLファイルの読み込みに失敗しました。"},
        {"DOCTYPE after a comment", "<!-- x --><!DOCTYPE opml SYSTEM \"http://example.invalid/x.dtd\"><opml><body/></opml>",
         "OPMLファイルの読み込みに失敗しました。"},
        {"DOCTYPE in UTF-16", utf16, "OPMLファイルの読み込みに失敗しました。"},
        {"undeclared entity", std::string(kHead) + "<body><outline text=\"&x;\"/></body></opml>",
         "OPMLファイルの読み込みに失敗しました。"},
        {"empty file", "", "OPMLファイルの読み込みに失敗しました。"},
    };
    const std::string before = dump();
    const std::vector<uint32_t> children = generalChildren();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path file = opml("bad.opml", c.content);
        EXPECT_EQ(exceptionText([&] { KolvaOpmlImporter::importFile(&session(), file, nullptr); }), c.message);
        EXPECT_EQ(generalChildren(), children);
    }
    EXPECT_EQ(dump(), before);
    EXPECT_EQ(exceptionText([&] { KolvaOpmlImporter::importFile(nullptr, "x", nullptr); }),
              "保管庫が開かれていません。");
}

TEST_F(KolvaOpmlImporterTest, StorageEstimate)
{
    const fs::path empty = opml("empty.opml", "");
    // For an empty file, required and recommended both come out at 1 MiB, and 1 MiB free gives
    // level 0.
    KolvaOpmlImportStorageEstimate e = KolvaOpmlImporter::estimateImportStorage(&session(), empty, {true, 1u << 20});
    EXPECT_EQ(e.requiredBytes, 1048576u);
    EXPECT_EQ(e.recommendedBytes, 1048576u);
    EXPECT_EQ(e.level, 0u);

    const fs::path big = m_dir.path() / "big.opml";
    { std::ofstream(big).put('x'); }
    // truncate extends the one-byte file to 100 MiB without writing the bytes.
    ASSERT_EQ(::truncate(big.c_str(), 100 * 1048576), 0);
    struct Case {
        uint64_t free;
        uint32_t level;
    };
    // A 100 MiB file requires 210 MiB and recommends 420 MiB. 209 MiB free is below required
    // (level 2), exactly 210 MiB meets required but not recommended (level 1), and 420 MiB gives
    // level 0.
    for (const Case c : {Case{209 * 1048576ull, 2}, Case{210 * 1048576ull, 1}, Case{420 * 1048576ull, 0}}) {
        e = KolvaOpmlImporter::estimateImportStorage(&session(), big, {true, c.free});
        EXPECT_EQ(e.opmlFileBytes, 100u * 1048576u);
        EXPECT_EQ(e.requiredBytes, 210u * 1048576u);
        EXPECT_EQ(e.recommendedBytes, 420u * 1048576u);
        EXPECT_EQ(e.level, c.level) << c.free;
    }
    // With default options the free space is measured, so freeBytes is not the all-ones value.
    e = KolvaOpmlImporter::estimateImportStorage(&session(), big, {});
    EXPECT_NE(e.freeBytes, ~0ull) << "measured on the vault's volume";
}

} // namespace
