// The ZIP container: checked byte for byte and by the tools that read archives.
#include "io/KolvaStoreZipWriter.h"

#include "KolvaOutputTestSupport.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <random>

using namespace kolva_test;

namespace {

std::vector<uint8_t> s_randomData(size_t size, uint32_t seed)
{
    std::mt19937 gen(seed);
    std::vector<uint8_t> out(size);
    for (auto& b : out)
        b = static_cast<uint8_t>(gen());
    return out;
}

std::span<const uint8_t> s_bytes(std::string_view s)
{
    return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// Python's zipfile reads every entry, checks its CRC and prints one line per entry.
const char* kPythonCheck = R"PY(
import sys, zipfile, zlib
with zipfile.ZipFile(sys.argv[1]) as z:
    bad = z.testzip()
    if bad is not None:
        print("BAD", bad); sys.exit(1)
    for i in z.infolist():
        data = z.read(i)
        assert zlib.crc32(data) == i.CRC, i.filename
        print(i.filename, i.compress_type, i.file_size, i.compress_size, "%08x" % i.CRC)
    print("entries", len(z.infolist()))
)PY";

TEST(KolvaStoreZipWriter, ArchiveIsAcceptedByUnzipZipinfoAndPython)
{
    for (const char* tool : {"unzip", "zipinfo", "python3"})
        ASSERT_TRUE(hasProgram(tool)) << tool << " is not installed (scripts/install-deps.sh installs it)";
    KolvaTestTempDir dir;
    const auto path = dir / "book.zip";
    // The 3 MiB + 17 bytes random entry, stored and not deflated, makes the written file large.
    const std::vector<uint8_t> random = s_randomData(3 * 1048576 + 17, 7); // crosses the 1 MiB write chunks
    const std::string text(200000, 'a');
    {
        KolvaStoreZipWriter zip(path);
        // Written first and stored, so its local header must start at offset 0; the writer's own
        // reader confirms this below.
        zip.addEntry("mimetype", s_bytes("application/epub+zip"), s_bytes("application/epub+zip"),
            KolvaStoreZipWriter::kMethodStored);
        // One empty entry per method gives the zero-size rows the Python listing checks: stored
        // yields no compressed bytes, deflated yields a two-byte stream.
        zip.addEntry("empty-stored", {}, {}, KolvaStoreZipWriter::kMethodStored);
        zip.addDeflatedEntry("dir/empty-deflated", "");
        zip.addDeflatedEntry("dir/text.txt", text);
        zip.addEntry("random.bin", random, random, KolvaStoreZipWriter::kMethodStored);
        // Only the first 70001 random bytes, viewed as characters, so incompressible data also
        // goes through the deflate path.
        zip.addDeflatedEntry("random-deflated.bin", std::string_view(reinterpret_cast<const char*>(random.data()), 70001));
        // A UTF-8 name with non-ASCII characters inside a folder, read back by name as entry 6.
        zip.addDeflatedEntry("本文/第一章.xhtml", "<p>吾輩は猫である。</p>");
        zip.finish();
    }

    // unzip -t decompresses every entry and checks its CRC without extracting anything.
    const auto unzipTest = runProcess({"unzip", "-t", path.string()}, dir.path());
    EXPECT_EQ(unzipTest.exitCode, 0) << unzipTest.output;
    EXPECT_NE(unzipTest.output.find("No errors detected"), std::string::npos) << unzipTest.output;

    const auto zipinfo = runProcess({"zipinfo", "-v", path.string()}, dir.path());
    EXPECT_EQ(zipinfo.exitCode, 0) << zipinfo.output;
    // Three entries are stored (mimetype, empty-stored, random.bin) and four deflated; the label
    // and its padding must match zipinfo's verbose output exactly.
    EXPECT_EQ(countOf(zipinfo.output, "compression method:                             none (stored)"), 3u)
        << zipinfo.output;
    EXPECT_EQ(countOf(zipinfo.output, "compression method:                             deflated"), 4u);

    const auto python = runProcess({"python3", "-c", kPythonCheck, path.string()}, dir.path());
    ASSERT_EQ(python.exitCode, 0) << python.output;
    // The Python line gives name, method, size, compressed size and CRC; a stored empty entry has
    // method 0, both sizes 0 and CRC 0.
    EXPECT_NE(python.output.find("empty-stored 0 0 0 00000000\n"), std::string::npos) << python.output;
    EXPECT_NE(python.output.find("dir/empty-deflated 8 0 2 00000000\n"), std::string::npos) << python.output;
    EXPECT_NE(python.output.find("entries 7\n"), std::string::npos) << python.output;

    // The own reader agrees on every byte.
    const auto entries = readZip(s_readTextFile(path));
    // Entries come back in the order they were added: 0 mimetype, 3 the text, 4 the stored random
    // data, 5 its deflated prefix, 6 the UTF-8 name.
    ASSERT_EQ(entries.size(), 7u);
    EXPECT_EQ(entries[0].name, "mimetype");
    EXPECT_EQ(entries[0].localHeaderOffset, 0u);
    EXPECT_EQ(entries[3].data, text);
    EXPECT_EQ(entries[4].data, std::string(random.begin(), random.end()));
    EXPECT_EQ(entries[5].data, std::string(random.begin(), random.begin() + 70001));
    EXPECT_EQ(entries[6].name, "本文/第一章.xhtml");
    // No entry sets any general-purpose flag bit.
    for (const auto& e : entries)
        EXPECT_EQ(e.flags, 0u) << e.name;
}

TEST(KolvaStoreZipWriter, EmptyEntriesHaveZeroSizesAndCrc)
{
    KolvaTestTempDir dir;
    const auto path = dir / "empty.zip";
    {
        KolvaStoreZipWriter zip(path);
        zip.addEntry("a", {}, {}, KolvaStoreZipWriter::kMethodStored);
        zip.addDeflatedEntry("b", "");
        zip.finish();
    }
    // The offsets below follow the ZIP local header layout: method at 8, CRC at 14, compressed
    // size at 18, uncompressed size at 22, name length at 26, name from 30.
    const std::string bytes = s_readTextFile(path);
    // Stored: a 30-byte header and the name, no data.
    EXPECT_EQ(le32(bytes, 0), 0x04034B50u);
    EXPECT_EQ(le16(bytes, 4), 20u);
    EXPECT_EQ(le16(bytes, 8), 0u);
    EXPECT_EQ(le32(bytes, 14), 0u);
    EXPECT_EQ(le32(bytes, 18), 0u);
    EXPECT_EQ(le32(bytes, 22), 0u);
    EXPECT_EQ(le16(bytes, 26), 1u);
    EXPECT_EQ(bytes.substr(30, 1), "a");
    // Deflated: the deflate stream of empty input (03 00), uncompressed size 0, CRC 0.
    const size_t second = 31;
    // The second header starts at 31, right after the first entry's 30-byte header and one-byte
    // name.
    EXPECT_EQ(le32(bytes, second), 0x04034B50u);
    EXPECT_EQ(le16(bytes, second + 8), 8u);
    EXPECT_EQ(le32(bytes, second + 14), 0u);
    EXPECT_EQ(le32(bytes, second + 18), 2u);
    EXPECT_EQ(le32(bytes, second + 22), 0u);
    // 31 + 30 + 1 is 62, where the data follows the header and the name "b"; the two stream bytes
    // end at 64.
    EXPECT_EQ(bytes.substr(second + 31, 2), std::string("\x03\x00", 2));
    // Directory at 64, two 47-byte headers, then the 22-byte end record.
    EXPECT_EQ(bytes.size(), 64u + 47 + 47 + 22);
    const size_t end = bytes.size() - 22;
    EXPECT_EQ(le32(bytes, end), 0x06054B50u);
    EXPECT_EQ(le16(bytes, end + 8), 2u);
    EXPECT_EQ(le16(bytes, end + 10), 2u);
    // In the end record, the entry counts on this disk and in total sit at 8 and 10, the directory
    // size 94 at 12, its offset 64 at 16, and the comment length 0 at 20.
    EXPECT_EQ(le32(bytes, end + 12), 94u);
    EXPECT_EQ(le32(bytes, end + 16), 64u);
    EXPECT_EQ(le16(bytes, end + 20), 0u);
}

TEST(KolvaStoreZipWriter, CrcEqualsZlibOnRandomData)
{
    // The sizes include zero, odd lengths and one just over a megabyte; each is seeded with its
    // own size, so every case has different data.
    for (const size_t size : {size_t(0), size_t(1), size_t(3), size_t(255), size_t(4096), size_t(1000003)}) {
        const auto data = s_randomData(size, static_cast<uint32_t>(size));
        // zlib's crc32 with a null buffer returns the initial value, so expected is the plain
        // CRC-32 of the data.
        const uLong expected = crc32(crc32(0L, Z_NULL, 0), data.data(), static_cast<uInt>(data.size()));
        EXPECT_EQ(s_zipCrc32(data), expected) << size;
    }
    // The standard CRC-32 check value for the nine ASCII digits.
    EXPECT_EQ(s_zipCrc32(s_bytes("123456789")), 0xCBF43926u);

    KolvaTestTempDir dir;
    const auto data = s_randomData(123457, 99);
    {
        KolvaStoreZipWriter zip(dir / "r.zip");
        zip.addEntry("r", data, data, KolvaStoreZipWriter::kMethodStored);
        zip.finish();
    }
    const auto entries = readZip(s_readTextFile(dir / "r.zip"));
    // The CRC the writer put in the archive matches zlib's over the 123457 stored bytes.
    EXPECT_EQ(entries.at(0).crc32, crc32(0L, data.data(), static_cast<uInt>(data.size())));
}

TEST(KolvaStoreZipWriter, RefusalsCarryTheirTexts)
{
    KolvaTestTempDir dir;
    KolvaStoreZipWriter zip(dir / "x.zip");
    // An empty name is refused with its own text before anything else about the entry is used.
    EXPECT_EQ(messageOf([&] { zip.addEntry("", {}, {}, 0); }), "ZIPエントリ名が空です。");
    const std::string longName(65536, 'n');
    // A 65536-byte name exceeds the 16-bit name length field, whose maximum is 65535.
    EXPECT_EQ(messageOf([&] { zip.addEntry(longName, {}, {}, 0); }), "ZIPエントリ名が長すぎます。");
    zip.addEntry(std::string(65535, 'n'), {}, {}, 0); // the longest name still fits
    zip.addDeflatedEntry("a", "text");
    zip.finish();
    // The size is taken after the first finish so the second finish can be shown to write nothing.
    const auto sizeAfterFinish = std::filesystem::file_size(dir / "x.zip");
    zip.finish(); // nothing more is written
    EXPECT_EQ(std::filesystem::file_size(dir / "x.zip"), sizeAfterFinish);
    // After finish, both add methods refuse with the closed-file text; refused entries never reach
    // the archive, so only the long name and "a" are read back.
    EXPECT_EQ(messageOf([&] { zip.addDeflatedEntry("b", "more"); }), "ZIPファイルは既に閉じられています。");
    EXPECT_EQ(messageOf([&] { zip.addEntry("b", {}, {}, 0); }), "ZIPファイルは既に閉じられています。");
    EXPECT_EQ(readZip(s_readTextFile(dir / "x.zip")).size(), 2u);
}

TEST(KolvaStoreZipWriter, EntryCountLimit)
{
    KolvaTestTempDir dir;
    const auto full = dir / "full.zip";
    {
        KolvaStoreZipWriter zip(full);
        // 65535 is the largest count the end record's 16-bit entry fields can hold.
        for (int i = 0; i < 65535; ++i)
            zip.addEntry(std::to_string(i), {}, {}, 0);
        zip.finish();
    }
    EXPECT_EQ(readZip(s_readTextFile(full)).size(), 65535u);

    // One more entry: finish refuses, and the earlier book of that name survives.
    const std::string before = s_readTextFile(full);
    {
        KolvaStoreZipWriter zip(full);
        for (int i = 0; i < 65536; ++i)
            zip.addEntry(std::to_string(i), {}, {}, 0);
        // The excess count is refused only at finish, after all 65536 entries were accepted.
        EXPECT_EQ(messageOf([&] { zip.finish(); }), "ZIPエントリ数が多すぎます。");
    }
    // The refused finish leaves the earlier archive unchanged byte for byte and leaves no other
    // file in the folder.
    EXPECT_EQ(s_readTextFile(full), before);
    EXPECT_EQ(listFolder(dir.path()), std::vector<std::string>{"full.zip"});
}

TEST(KolvaStoreZipWriter, UnfinishedWriterLeavesNoPartialFile)
{
    KolvaTestTempDir dir;
    const auto path = dir / "book.epub";
    {
        KolvaStoreZipWriter zip(path);
        // Until finish, the target path stays absent even after the writer has put data on disk.
        zip.addDeflatedEntry("a", std::string(3000000, 'x')); // forces bytes to disk
        EXPECT_FALSE(std::filesystem::exists(path));
    }
    // Destroying an unfinished writer removes whatever it wrote, leaving the folder empty.
    EXPECT_TRUE(listFolder(dir.path()).empty());

    s_writeTextFile(path, "earlier book");
    {
        KolvaStoreZipWriter zip(path);
        zip.addDeflatedEntry("a", std::string(3000000, 'x'));
    }
    // An unfinished writer never touches a file that already exists at the path.
    EXPECT_EQ(s_readTextFile(path), "earlier book");
    EXPECT_EQ(listFolder(dir.path()), std::vector<std::string>{"book.epub"});

    // A finished writer replaces the earlier book as a whole.
    {
        KolvaStoreZipWriter zip(path);
        zip.addDeflatedEntry("a", "new");
        zip.finish();
    }
    // The finished archive replaces the earlier file, and no other file remains beside it.
    EXPECT_EQ(zipContents(path).at("a"), "new");
    EXPECT_EQ(listFolder(dir.path()), std::vector<std::string>{"book.epub"});
}

TEST(KolvaStoreZipWriter, RefusesSymlinksFoldersAndMissingFolders)
{
    KolvaTestTempDir dir;
    s_writeTextFile(dir / "victim", "keep");
    std::filesystem::create_symlink(dir / "victim", dir / "link.odt");
    // The constructor throws for a path that is a symlink, and the file the link points at keeps
    // its text.
    EXPECT_THROW(KolvaStoreZipWriter(dir / "link.odt"), std::runtime_error);
    EXPECT_EQ(s_readTextFile(dir / "victim"), "keep");
    EXPECT_TRUE(std::filesystem::is_symlink(dir / "link.odt"));

    std::filesystem::create_directory(dir / "folder.odt");
    EXPECT_THROW(KolvaStoreZipWriter(dir / "folder.odt"), std::runtime_error);
    // A missing parent folder is refused too; the folder ends up with only the three entries made
    // here.
    EXPECT_THROW(KolvaStoreZipWriter(dir / "missing" / "x.odt"), std::runtime_error);
    EXPECT_EQ(listFolder(dir.path()), (std::vector<std::string>{"folder.odt", "link.odt", "victim"}));
}

} // namespace
