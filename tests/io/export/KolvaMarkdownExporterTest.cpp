// The Markdown exporter over a real vault: the tree of folders and files it writes, names
// that fit the file system, image links into the assets folder, and modification times.
#include "io/export/KolvaMarkdownExporter.h"

#include "core/KolvaGuidText.h"
#include "io/KolvaIoTestSupport.h"
#include "io/export/KolvaOpmlExporter.h"
#include "io/import/KolvaMarkdownImporter.h"
#include "platform/KolvaTime.h"
#include "support/KolvaSmallDiskRun.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <sys/stat.h>

using namespace kolva_test;
namespace fs = std::filesystem;

namespace {

// Every entry below the folder: "name/" for folders, "name" for files.
std::vector<std::string> s_listTree(const fs::path& root)
{
    // Paths are made relative to root and folders get a trailing slash; the result is sorted so it
    // can be compared with an expected list.
    std::vector<std::string> out;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
        std::string rel = fs::relative(it->path(), root).string();
        if (it->is_directory())
            rel += "/";
        out.push_back(rel);
    }
    std::sort(out.begin(), out.end());
    return out;
}

class KolvaMarkdownExporterTest : public KolvaIoSessionTest {
protected:
    // A plain export into outFolder() with default options unless others are given, and no
    // progress reporter.
    fs::path exportTo(const std::vector<uint32_t>& nodes, const KolvaMarkdownExportOptions& options = {})
    {
        return KolvaMarkdownExporter::exportNodes(&session(), nodes, outFolder(), options, nullptr);
    }
    // Commits the bytes as an image under a fresh GUID and returns that GUID, which bodies then
    // use as an img src.
    GUID storeImage(const std::string& mime, const std::vector<uint8_t>& bytes)
    {
        const GUID id = s_newGuid();
        session().commitTempImage(id, mime, bytes);
        return id;
    }
};

TEST_F(KolvaMarkdownExporterTest, WritesFoldersFilesAndImageLinks)
{
    const GUID image = storeImage("image/png", {0x89, 'P', 'N', 'G'});
    const std::string id = s_guidToString(image);
    // Two nodes share a name: the first becomes "名前.md", and the second becomes "名前 1.md".
    const uint32_t first = appendWithBody(genericRoot(), "名前", "一つ目 <img src=\"" + id + "\">");
    const uint32_t second = appendWithBody(genericRoot(), "名前", "二つ目");
    const uint32_t chapter = append(genericRoot(), "章");
    // Colons and question marks become underscores; the width attribute is dropped from the
    // rewritten link, and a src that is not a stored image's GUID stays as it is.
    appendWithBody(chapter, "a:b?", "x<img src=\"" + id + "\" width=\"120px\">y<img src=\"photo.png\">");
    // "con" is a reserved device name, so it gets an underscore appended.
    append(chapter, "con");
    // Trailing dots and spaces are stripped, leaving メモ; a node with both a body and children
    // yields メモ.md and a folder メモ/.
    const uint32_t withBody = appendWithBody(genericRoot(), "メモ . .", "親の本文");
    append(withBody, "子");
    // A leaf of a kind without document: the (empty) trash.
    const uint32_t trash = outline().trashNode().m_data.m_index;
    const std::string trashName = KolvaMarkdownExporter::sanitizeFileName(at(trash).m_name);
    RecordingProgress progress;

    const fs::path root = KolvaMarkdownExporter::exportNodes(&session(), {first, second, chapter, withBody, trash},
                                                            outFolder(), {}, &progress);

    // Without a timestamp root, the export root is the output folder itself.
    EXPECT_EQ(root, outFolder());
    // 章 has no body and gets only a folder, while con, a leaf without a body, still gets an empty
    // file; the one image, referenced twice, is copied once.
    std::vector<std::string> expected{"assets/", "assets/" + id + ".png", "メモ.md", "メモ/", "メモ/子.md",
                                      "名前 1.md", "名前.md", "章/", "章/a_b_.md", "章/con_.md", trashName + "/"};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(s_listTree(root), expected);
    EXPECT_EQ(s_readTextFile(root / "名前.md"), "一つ目 ![画像](assets/" + id + ".png)");
    // One level down, the link climbs with "../" to reach the shared assets folder.
    EXPECT_EQ(s_readTextFile(root / "章/a_b_.md"), "x![画像](../assets/" + id + ".png)y<img src=\"photo.png\">");
    EXPECT_EQ(s_readTextFile(root / "章/con_.md"), "");
    EXPECT_EQ(s_readTextFile(root / "メモ.md"), "親の本文");
    EXPECT_EQ(s_readTextFile(root / "assets" / (id + ".png")), std::string("\x89PNG"));
    // Eight nodes in all (first, second, chapter, its two children, withBody, 子 and the trash),
    // with one progress step each.
    EXPECT_EQ(progress.maximum, 8u);
    EXPECT_EQ(progress.steps.size(), 8u);

    // Only the modification time carries the document's time.
    const KolvaDocument document = session().loadDocument(second);
    ASSERT_TRUE(document.updatedAt.has_value());
    struct stat st {};
    ASSERT_EQ(::lstat((root / "名前 1.md").c_str(), &st), 0);
    // The file's mtime, converted to the same tick unit as updatedAt, must equal the document's
    // time.
    const int64_t ticks = s_fileTimeFromTimespec(st.st_mtim);
    EXPECT_EQ(ticks, *document.updatedAt);

    // A second plain export numbers its files and leaves the earlier asset as it is.
    s_writeTextFile(root / "assets" / (id + ".png"), "kept");
    // With 名前.md and 名前 1.md already present, the same node now lands in "名前 2.md".
    exportTo({first});
    EXPECT_EQ(s_readTextFile(root / "名前 2.md"), "一つ目 ![画像](assets/" + id + ".png)");
    // The second export does not overwrite the existing asset file.
    EXPECT_EQ(s_readTextFile(root / "assets" / (id + ".png")), "kept");
}

// Exports onto a real disk that is full (a tmpfs of the test's own): the user reads the
// exporter's own text and the system's message, in Japanese, as its cause; never a source
// position or an English system message.
TEST_F(KolvaMarkdownExporterTest, AFullDiskIsToldWithTheExportersTextAndTheCause)
{
    const uint32_t node = appendWithBody(genericRoot(), "第一話", "吾輩は猫である。");
    // The session is closed here and reopened inside the small-disk run.
    closeSession();
    struct Case {
        const char* name;
        const char* text;
        std::function<void(KolvaWorkspaceSession&, const fs::path&)> run;
    };
    const Case cases[] = {
        {"Markdown", "ファイル書き込みに失敗しました。",
         [&](KolvaWorkspaceSession& s, const fs::path& out) {
             KolvaMarkdownExporter::exportNodes(&s, {node}, out / "md", {}, nullptr);
         }},
        {"OPML", "OPMLファイルの書き込みに失敗しました。",
         [&](KolvaWorkspaceSession& s, const fs::path& out) {
             KolvaOpmlExportOptions options;
             options.includeBody = true;
             KolvaOpmlExporter::exportNodes(&s, {node}, out / "a.opml", options, nullptr);
         }},
    };
    const fs::path out = outFolder();
    const fs::path vault = vaultFolder();
    // A 1 MiB file system is set up at out; each report call adds one string to run.reports.
    const SmallDiskRun run = runOnSmallDisk(out, 1u << 20, [&](const auto& report) {
        auto session = openSession(vault);
        // fillDisk uses up the space and returns an errno, which is reported as its message; the
        // first report must be ENOSPC's.
        report(std::strerror(fillDisk(out)));
        for (const Case& c : cases)
            report(exceptionText([&] { c.run(*session, out); }));
    });
    ASSERT_TRUE(run.setupFailure.empty()) << "no small disk of its own for this test: " << run.setupFailure;
    ASSERT_TRUE(run.thrown.empty()) << run.thrown;
    // One disk-full report, plus one for each case.
    ASSERT_EQ(run.reports.size(), 1 + std::size(cases));
    EXPECT_EQ(run.reports[0], std::strerror(ENOSPC));
    for (size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].name);
        const std::string& told = run.reports[1 + i];
        // The text must be the exporter's message, a blank line, and then the cause after the
        // "原因：" label.
        const std::string head = std::string(cases[i].text) + "\n\n原因：";
        ASSERT_TRUE(told.starts_with(head)) << told;
        const std::string cause = told.substr(head.size());
        EXPECT_FALSE(cause.empty()) << told;
        // At least one byte at or above 0x80 is taken to mean a non-ASCII, here Japanese, system
        // message.
        EXPECT_TRUE(std::any_of(cause.begin(), cause.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; }))
            << "the system's message is not in Japanese: " << told;
        // A source position such as "file.cpp(line)" must never reach the user.
        EXPECT_EQ(told.find(".cpp("), std::string::npos) << told;
    }
}

TEST_F(KolvaMarkdownExporterTest, AMissingImageFailsTheExport)
{
    // A fresh GUID refers to no stored image.
    const uint32_t node = appendWithBody(genericRoot(), "n", "<img src=\"" + s_newGuidString() + "\">");
    EXPECT_EQ(exceptionText([&] { exportTo({node}); }), "エクスポート対象の画像が見つかりません。");
}

TEST_F(KolvaMarkdownExporterTest, LongJapaneseNamesFitAFileName)
{
    std::string name;
    // 100 three-byte characters make 300 bytes, which is over the 255-byte file-name limit.
    for (int i = 0; i < 100; ++i)
        name += "物";
    const uint32_t a = appendWithBody(genericRoot(), name, "一");
    const uint32_t b = appendWithBody(genericRoot(), name, "二");
    const uint32_t folder = append(genericRoot(), name);
    append(folder, "中");

    const fs::path root = exportTo({a, b, folder});

    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(root)) {
        const std::string file = entry.path().filename().string();
        EXPECT_LE(file.size(), 255u) << file;
        names.push_back(file);
    }
    const std::string cut = KolvaMarkdownExporter::sanitizeFileName(name);
    // The cut name's length is a multiple of three, so it ends on a character boundary.
    EXPECT_EQ(cut.size() % 3, 0u) << "cut inside a character";
    // Nine more bytes, enough for " 1.md", still fit within 255.
    EXPECT_LE(cut.size() + 6 + 3, 255u);
    EXPECT_EQ(s_readTextFile(root / (cut + ".md")), "一");
    EXPECT_EQ(s_readTextFile(root / (cut + " 1.md")), "二");
    // The folder of the same name uses the same cut name.
    EXPECT_TRUE(fs::is_regular_file(root / cut / "中.md"));
}

TEST_F(KolvaMarkdownExporterTest, TimestampRootsInOneSecondAreNumbered)
{
    const uint32_t node = appendWithBody(genericRoot(), "n", "x");
    KolvaMarkdownExportOptions options;
    options.createTimestampRoot = true;
    // Two exports with createTimestampRoot, made in quick succession, get distinct timestamp
    // folders inside outFolder().
    const fs::path first = exportTo({node}, options);
    const fs::path second = exportTo({node}, options);
    EXPECT_EQ(first.parent_path(), outFolder());
    EXPECT_NE(first, second);
    EXPECT_TRUE(fs::is_regular_file(first / "n.md"));
    EXPECT_TRUE(fs::is_regular_file(second / "n.md"));
    const std::string name = first.filename().string();
    EXPECT_NE(name.find(" sorvandel エクスポート"), std::string::npos) << name;
}

// Names and texts of a subtree, children in brackets.
std::string s_shape(KolvaWorkspaceSession& session, uint32_t index)
{
    // Recurses over children in outline order; each node contributes its name and its document
    // body.
    const KolvaOutlineNodeData node = session.outlineState()->getNode(index).m_data;
    std::string out = node.m_name + "{" + session.loadDocument(index).body + "}";
    if (!node.m_children.empty()) {
        out += "[";
        for (const uint32_t child : node.m_children)
            out += s_shape(session, child) + ";";
        out += "]";
    }
    return out;
}

TEST_F(KolvaMarkdownExporterTest, AnExportImportsBackAsTheSameTree)
{
    // Folders carry no body; names are plain, distinct and in natural order.
    const uint32_t work = append(genericRoot(), "作品");
    appendWithBody(work, "第1話", "一話の本文\n二行目\n");
    appendWithBody(work, "第2話", "二話 \"引用\" & 記号");
    appendWithBody(work, "第10話", "");
    const uint32_t chapter = append(work, "第20章");
    appendWithBody(chapter, "a", "エー");
    appendWithBody(chapter, "b", "ビー\r\n");
    // The expected shape is taken before the export, so it reflects the original tree.
    const std::string expected = s_shape(session(), work);

    const fs::path root = exportTo({work});
    KolvaMarkdownImporter::importFolder(&session(), root, {}, nullptr);

    // The import adds a node at the end of the generic root's children; that node's first child
    // must hold exactly one node, which is compared with the original.
    const uint32_t importRoot = at(genericRoot()).m_children.back();
    const uint32_t folder = at(importRoot).m_children.at(0);
    ASSERT_EQ(at(folder).m_children.size(), 1u);
    // Names, bodies (including "\r\n" and a trailing newline) and child order must all match.
    EXPECT_EQ(s_shape(session(), at(folder).m_children[0]), expected);
}

TEST(KolvaMarkdownExporterNames, SanitizeTable)
{
    struct Case {
        std::string in;
        std::string out;
    };
    // Reserved names match regardless of case, but only as whole names (con.txt stays as it is);
    // COM0 is not reserved but COM9 is; "..." and "" each become a single underscore.
    const Case cases[] = {
        {"con", "con_"},         {"Lpt3", "Lpt3_"},    {"AUX", "AUX_"},       {"COM0", "COM0"},
        {"COM9", "COM9_"},       {"a:b?", "a_b_"},     {"メモ . .", "メモ"},  {"...", "_"},
        {"", "_"},               {"x\ty", "x_y"},      {"a/b\\c", "a_b_c"},   {"<\"|*>", "_____"},
        {"末尾 ", "末尾"},       {"con.txt", "con.txt"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(KolvaMarkdownExporter::sanitizeFileName(c.in), c.out) << c.in;
    // A four-byte character is never split.
    std::string emoji;
    // 70 four-byte characters make 280 bytes.
    for (int i = 0; i < 70; ++i)
        emoji += "\xF0\x9F\x98\x80";
    const std::string cut = KolvaMarkdownExporter::sanitizeFileName(emoji);
    // 244 bytes is exactly 61 whole characters, since 244 is a multiple of four.
    EXPECT_EQ(cut.size(), 244u);
}

} // namespace
