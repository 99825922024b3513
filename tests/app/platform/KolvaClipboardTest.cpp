// The editor's clipboard and temporary image files, on the application's real clipboard.
#include "platform/KolvaClipboard.h"
#include "platform/KolvaExternalOpen.h"

#include "app/KolvaAppTestSupport.h"
#include "core/KolvaFailureCause.h"

#include <QBuffer>
#include <QClipboard>
#include <QGuiApplication>
#include <QImage>
#include <QMimeData>

#include <sys/stat.h>

#include <array>
#include <fstream>
#include <set>
#include <stdexcept>

namespace {

// Saves the image into an in-memory buffer in the given Qt format and returns the bytes; a failed
// save is recorded as a test failure, and whatever the buffer holds is still returned.
std::vector<uint8_t> s_encode(const QImage& image, const char* format)
{
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    EXPECT_TRUE(image.save(&buffer, format));
    return {bytes.begin(), bytes.end()};
}

// Fills the whole picture with one colour and gives pixel (0,0) a distinct colour, so tests can
// check both the size and where each pixel went.
QImage s_picture(int width, int height)
{
    QImage image(width, height, QImage::Format_ARGB32);
    image.fill(QColor(10, 200, 30, 255));
    image.setPixelColor(0, 0, QColor(250, 1, 2, 255));
    return image;
}

// Bitwise CRC-32 as PNG chunks use it: start from all ones, and for each bit shift right, XORing
// in the polynomial only when the low bit was 1 (0u - 1 gives an all-ones mask, 0u - 0 gives
// zero); the result is inverted at the end.
uint32_t s_crc32(const uint8_t* data, size_t size)
{
    uint32_t crc = 0xFFFFFFFFu;
    for (size_t i = 0; i < size; ++i) {
        crc ^= data[i];
        for (int k = 0; k < 8; ++k)
            crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

// Writes the value most significant byte first, as PNG stores numbers; for example, 32768
// (0x00008000) becomes 00 00 80 00 at bytes at..at+3.
void s_putBigEndian(std::vector<uint8_t>& bytes, size_t at, uint32_t value)
{
    for (int i = 0; i < 4; ++i)
        bytes[at + i] = static_cast<uint8_t>(value >> (24 - 8 * i));
}

// A real PNG whose header claims another size (its CRC made to match), so only the
// header is believable.
std::vector<uint8_t> s_pngClaiming(uint32_t width, uint32_t height)
{
    std::vector<uint8_t> png = s_encode(s_picture(1, 1), "PNG");
    // Signature (8), IHDR length (4), "IHDR" (4), width, height, 5 more bytes, CRC.
    s_putBigEndian(png, 16, width);
    s_putBigEndian(png, 20, height);
    // The CRC covers the chunk type and its 13 data bytes, 12 through 28, so 17 bytes, and sits
    // right after them at 29; without it a decoder could reject the chunk before reading the
    // claimed size.
    s_putBigEndian(png, 29, s_crc32(png.data() + 12, 17));
    return png;
}

// Runs the action and returns the text of any std::exception it throws, or an empty string when it
// returns normally.
std::string s_failure(const std::function<void()>& action)
{
    try {
        action();
    } catch (const std::exception& e) {
        return e.what();
    }
    return {};
}

class KolvaClipboardTest : public KolvaAppTest {
protected:
    void SetUp() override
    {
        KolvaAppTest::SetUp();
        s_testApplication();
        // A known text before each test, so a refused write shows whether it kept the clipboard or
        // emptied it.
        clipboard()->setText(QStringLiteral("before"));
    }
    static QClipboard* clipboard() { return QGuiApplication::clipboard(); }
    static const QMimeData* current() { return clipboard()->mimeData(); }
    // An emptied clipboard may hold no data object at all.
    static bool hasImage() { return current() && current()->hasImage(); }
};

} // namespace

TEST_F(KolvaClipboardTest, PngLandsByteForByteBesideItsPicture)
{
    const std::vector<uint8_t> png = s_encode(s_picture(3, 2), "PNG");
    KolvaClipboard::writeImage(nullptr, "image/png", png);
    const QByteArray stored = current()->data(QStringLiteral("image/png"));
    EXPECT_EQ(std::vector<uint8_t>(stored.begin(), stored.end()), png);
    const QImage picture = qvariant_cast<QImage>(current()->imageData());
    EXPECT_EQ(picture.size(), QSize(3, 2));
    EXPECT_EQ(picture.pixelColor(0, 0), QColor(250, 1, 2, 255));
    EXPECT_FALSE(current()->hasText());
}

TEST_F(KolvaClipboardTest, OtherTypesGoOnAsTheirPictureOnly)
{
    const std::vector<uint8_t> jpeg = s_encode(s_picture(17, 9), "JPEG");
    // The PNG bytes go on under their own type only when the type says exactly "image/png".
    for (const std::string type : {"image/jpeg", "image/PNG"}) {
        SCOPED_TRACE(type);
        // Both types get decodable bytes of the same 17x9 picture; "image/PNG" differs only in
        // case, so this case shows the type must match exactly.
        KolvaClipboard::writeImage(nullptr, type, type == "image/jpeg" ? jpeg : s_encode(s_picture(17, 9), "PNG"));
        EXPECT_FALSE(current()->formats().contains(QStringLiteral("image/png")));
        EXPECT_EQ(qvariant_cast<QImage>(current()->imageData()).size(), QSize(17, 9));
    }
}

TEST_F(KolvaClipboardTest, PngWhosePixelsFailStillLandsAsItsBytes)
{
    std::vector<uint8_t> png = s_encode(s_picture(8, 8), "PNG");
    // Spoil the compressed pixels, keep the header.
    for (size_t i = 41; i + 16 < png.size(); ++i)
        png[i] ^= 0x5A;
    KolvaClipboard::writeImage(nullptr, "image/png", png);
    const QByteArray stored = current()->data(QStringLiteral("image/png"));
    EXPECT_EQ(std::vector<uint8_t>(stored.begin(), stored.end()), png);
    EXPECT_FALSE(hasImage());
}

TEST_F(KolvaClipboardTest, RefusalsKeepOrEmptyTheClipboardAsStated)
{
    struct Case {
        const char* name;
        std::string mimeType;
        std::vector<uint8_t> bytes;
        const char* error;
        bool clipboardKept;
    };
    std::vector<uint8_t> brokenJpeg = {0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x10, 'J', 'F', 'I', 'F', 0, 1, 2, 3};
    // An empty input is refused with the clipboard untouched; inputs that fail to decode leave it
    // emptied. The GIF case sends PNG bytes whose header claims 32768 x 32768.
    const Case cases[] = {
        {"no bytes", "image/png", {}, "コピー対象の画像が見つかりません。", true},
        {"undecodable jpeg", "image/jpeg", brokenJpeg, "画像をクリップボードに書き込めませんでした。", false},
        {"4 GiB of pixels", "image/gif", s_pngClaiming(32768, 32768), "画像をクリップボードに書き込めませんでした。",
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        clipboard()->setText(QStringLiteral("before"));
        EXPECT_EQ(s_failure([&] { KolvaClipboard::writeImage(nullptr, c.mimeType, c.bytes); }), c.error);
        EXPECT_EQ(KolvaClipboard::readText(nullptr), c.clipboardKept ? QStringLiteral("before") : QString());
        EXPECT_FALSE(hasImage());
    }
}

TEST_F(KolvaClipboardTest, DecodingChecksTheHeaderBeforeThePixels)
{
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
        const char* error;
    };
    const Case cases[] = {
        {"empty", {}, "画像データを読み込めません。"},
        {"not an image", {'h', 'e', 'l', 'l', 'o'}, "画像データを読み込めません。"},
        // 32768 x 32768 x 4 is 4 GiB: refused from the header alone, nothing allocated.
        {"4 GiB", s_pngClaiming(32768, 32768), "画像が大きすぎるためコピーできません。"},
        {"zero wide", s_pngClaiming(0, 5), "画像データを読み込めません。"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A zero width is refused as unreadable, not as too large, so a size check that multiplies
        // width and height must not treat zero as acceptable.
        EXPECT_EQ(s_failure([&] { KolvaClipboard::decodeImageToBgra(c.bytes); }), c.error);
    }
    // A 1x1 picture gives a stride of 4 bytes (width times 4), and its red 250, green 1, blue 2
    // pixel is stored blue first: {2, 1, 250, 255}.
    const KolvaDecodedImage one = KolvaClipboard::decodeImageToBgra(s_encode(s_picture(1, 1), "PNG"));
    EXPECT_EQ(one.width, 1u);
    EXPECT_EQ(one.stride, 4u);
    EXPECT_EQ(one.pixels, (std::vector<uint8_t>{2, 1, 250, 255}));
}

TEST_F(KolvaClipboardTest, ReadTextEndsAtTheFirstNulAndIsEmptyWithoutText)
{
    // The text holds an embedded NUL, so readText must stop there rather than return "tail" as
    // well.
    clipboard()->setText(QStringLiteral("原稿\u0000tail"));
    EXPECT_EQ(KolvaClipboard::readText(nullptr), QStringLiteral("原稿"));
    clipboard()->clear();
    EXPECT_EQ(KolvaClipboard::readText(nullptr), QString());
    // With only an image on the clipboard, readText returns an empty string rather than failing.
    KolvaClipboard::writeImage(nullptr, "image/png", s_encode(s_picture(2, 2), "PNG"));
    EXPECT_EQ(KolvaClipboard::readText(nullptr), QString());
}

TEST_F(KolvaClipboardTest, TemporaryImageFilesArePrivateAndNew)
{
    std::filesystem::create_directories(runtimeDir());
    std::set<std::filesystem::path> paths;
    // The type "image/jpeg" is asked for twice; the set ending with 4 paths shows each call makes
    // a new file. An unknown type gets ".bin".
    for (const auto& [type, extension] : std::vector<std::pair<std::string, std::string>>{
             {"image/jpeg", ".jpg"}, {"image/jpeg", ".jpg"}, {"image/png", ".png"}, {"text/plain", ".bin"}}) {
        const std::filesystem::path path = KolvaExternalOpen::makeTemporaryImagePath(type);
        EXPECT_EQ(path.extension().string(), extension);
        EXPECT_EQ(path.parent_path(), runtimeDir() / "Sorvandel");
        struct stat file {};
        // lstat does not follow a link, so S_ISREG holds only for a plain file created in place,
        // not for a symbolic link at that path.
        ASSERT_EQ(::lstat(path.c_str(), &file), 0);
        EXPECT_TRUE(S_ISREG(file.st_mode));
        EXPECT_EQ(file.st_mode & 0777, 0600u);
        EXPECT_EQ(file.st_size, 0);
        paths.insert(path);
    }
    EXPECT_EQ(paths.size(), 4u);
    struct stat folder {};
    ASSERT_EQ(::stat((runtimeDir() / "Sorvandel").c_str(), &folder), 0);
    EXPECT_EQ(folder.st_mode & 0777, 0700u);
}

TEST_F(KolvaClipboardTest, TemporaryFolderTakenByAFileIsRefused)
{
    std::filesystem::create_directories(runtimeDir());
    // A regular file takes the folder's name, so the folder cannot be created there.
    std::ofstream(runtimeDir() / "Sorvandel") << "not a folder";
    const std::string told = s_failure([] { KolvaExternalOpen::makeTemporaryImagePath("image/png"); });
    // rfind at 0 returns 0 only when the message begins with this text, so anything added after
    // the cause is allowed.
    EXPECT_EQ(told.rfind(std::string("画像一時ファイルの保存先を作成できません。") + kCauseLead +
                             "一時ファイル用のフォルダーの場所に、このユーザーのフォルダーではないものがあります。",
                         0),
              0u)
        << told;
}
