/*
 * Carries text and images between the editor pages and the system clipboard through QClipboard.
 * Text is read up to its first NUL and written from UTF-8. An image is put on the clipboard as its
 * untouched PNG bytes, as a decoded bitmap, or as both, all in one QMimeData. decodeImageToBgra
 * checks the header's size before any pixel is decoded and copies the rows into a tightly packed
 * BGRA buffer. s_toImage turns that buffer back into a QImage for setImageData.
 */
#include "platform/KolvaClipboard.h"

#include "platform/KolvaDebugOutput.h"

#include <QBuffer>
#include <QByteArray>
#include <QClipboard>
#include <QGuiApplication>
#include <QImage>
#include <QImageReader>
#include <QMimeData>

#include <cstring>
#include <limits>
#include <memory>
#include <stdexcept>

namespace {

// 4 GiB - 1 is the most bytes allowed for one row or for the whole picture; each side must stay
// below 2^31, so it still fits QImage's int.
constexpr uint64_t kMaxBlockBytes = std::numeric_limits<uint32_t>::max();
constexpr uint64_t kMaxSide = uint64_t{1} << 31;

// Unlike readText, this throws when there is no clipboard, so writeImage fails before it touches
// anything.
QClipboard* s_clipboard()
{
    QClipboard* clipboard = QGuiApplication::clipboard();
    if (!clipboard)
        throw std::runtime_error("画像をクリップボードに書き込めませんでした。");
    return clipboard;
}

// The picture of a decoded image, copied (QImage's own rows may be padded differently).
QImage s_toImage(const KolvaDecodedImage& decoded)
{
    // Relies on decodeImageToBgra's layout, with height rows of stride bytes each; for a 3x2
    // picture the stride is 12, so row 1 starts at byte 12. A null QImage means the allocation
    // failed.
    QImage image(static_cast<int>(decoded.width), static_cast<int>(decoded.height), QImage::Format_ARGB32);
    if (image.isNull())
        throw std::runtime_error("画像が大きすぎるためコピーできません。");
    for (uint32_t y = 0; y < decoded.height; ++y)
        std::memcpy(image.scanLine(static_cast<int>(y)), decoded.pixels.data() + uint64_t{y} * decoded.stride,
                    decoded.stride);
    return image;
}

} // namespace

QString KolvaClipboard::readText(QWidget*)
{
    const QClipboard* clipboard = QGuiApplication::clipboard();
    // The owner is not used, and a missing clipboard reads as no text.
    if (!clipboard)
        return {};
    const QMimeData* data = clipboard->mimeData(QClipboard::Clipboard);
    if (!data || !data->hasText())
        return {};
    QString text = data->text();
    // The text ends at its first NUL, as every native reader of it does.
    const qsizetype nul = text.indexOf(QChar(u'\0'));
    // For example, "ab\0cd" becomes "ab".
    if (nul >= 0)
        text.truncate(nul);
    return text;
}

void KolvaClipboard::writeText(QWidget*, const std::string& textUtf8)
{
    QClipboard* clipboard = QGuiApplication::clipboard();
    if (!clipboard)
        throw std::runtime_error("クリップボードに書き込めませんでした。");
    clipboard->setText(QString::fromStdString(textUtf8), QClipboard::Clipboard);
}

KolvaDecodedImage KolvaClipboard::decodeImageToBgra(const std::vector<uint8_t>& bytes)
{
    // fromRawData does not copy, so bytes must outlive data, buffer and reader; all four live in
    // this scope.
    if (bytes.empty() || bytes.size() > kMaxBlockBytes)
        throw std::runtime_error("画像データを読み込めません。");
    QByteArray data = QByteArray::fromRawData(reinterpret_cast<const char*>(bytes.data()),
                                              static_cast<qsizetype>(bytes.size()));
    QBuffer buffer(&data);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer);
    // No orientation transform is applied, so the picture read keeps the header's width and
    // height, which are compared again after the read.
    reader.setAutoTransform(false);
    // The header alone: a huge picture is refused before its pixels are decoded.
    const QSize size = reader.size();
    if (!size.isValid())
        throw std::runtime_error("画像データを読み込めません。");
    const uint64_t width = static_cast<uint64_t>(size.width());
    const uint64_t height = static_cast<uint64_t>(size.height());
    // Because each side is below 2^31, stride is below 2^33 and total cannot overflow 64 bits. For
    // example, 20000x20000 gives a stride of 80000 and 1.6e9 bytes, which passes, while
    // 40000x40000 gives 6.4e9 bytes and is refused.
    if (width == 0 || height == 0 || width >= kMaxSide || height >= kMaxSide)
        throw std::runtime_error("画像サイズが不正です。");
    const uint64_t stride = width * 4;
    const uint64_t total = stride * height;
    if (stride > kMaxBlockBytes || total > kMaxBlockBytes)
        throw std::runtime_error("画像が大きすぎるためコピーできません。");
    QImage image = reader.read();
    if (image.isNull())
        throw std::runtime_error("画像データを読み込めません。");
    // The decoded picture must match the size that passed the checks, or the buffer sized from the
    // header would not fit it.
    if (static_cast<uint64_t>(image.width()) != width || static_cast<uint64_t>(image.height()) != height)
        throw std::runtime_error("画像サイズが不正です。");
    // ARGB32 keeps each pixel as one native 32-bit word: blue, green, red, alpha in memory
    // on this little-endian desktop.
    image = image.convertToFormat(QImage::Format_ARGB32);
    if (image.isNull())
        throw std::runtime_error("画像データを読み込めません。");
    KolvaDecodedImage decoded;
    decoded.width = static_cast<uint32_t>(width);
    decoded.height = static_cast<uint32_t>(height);
    decoded.stride = static_cast<uint32_t>(stride);
    // Each row is copied into its own place, so the rows stay exactly stride bytes apart whatever
    // QImage's own line length is.
    decoded.pixels.resize(static_cast<size_t>(total));
    for (uint32_t y = 0; y < decoded.height; ++y)
        std::memcpy(decoded.pixels.data() + uint64_t{y} * stride, image.constScanLine(static_cast<int>(y)),
                    static_cast<size_t>(stride));
    return decoded;
}

void KolvaClipboard::writeImage(QWidget*, const std::string& mimeType, const std::vector<uint8_t>& bytes)
{
    if (bytes.empty())
        throw std::runtime_error("コピー対象の画像が見つかりません。");
    auto data = std::make_unique<QMimeData>();
    // Tracks whether data holds at least one form. When mimeType is not "image/png", only a
    // successful decode can set it.
    bool any = false;
    if (mimeType == "image/png") {
        data->setData(QStringLiteral("image/png"),
                      QByteArray(reinterpret_cast<const char*>(bytes.data()), static_cast<qsizetype>(bytes.size())));
        any = true;
    }
    // A decode failure is caught here so that the PNG bytes already in data can still be written.
    try {
        const QImage image = s_toImage(decodeImageToBgra(bytes));
        data->setImageData(image);
        any = true;
    } catch (const std::exception& e) {
        // The file's own bytes may still go on; the failure is only logged.
        s_debugOutput("\nIMAGE CLIPBOARD DIB ERROR!!\n");
        s_debugOutput(e.what());
        s_debugOutput("\n");
    }
    // If this throws, nothing has been written, and the unique_ptr frees data.
    QClipboard* clipboard = s_clipboard();
    if (!any) {
        // Clearing leaves the clipboard empty, not holding older content, before the throw.
        clipboard->clear(QClipboard::Clipboard);
        throw std::runtime_error("画像をクリップボードに書き込めませんでした。");
    }
    // setMimeData takes ownership, so the pointer is released from the unique_ptr.
    clipboard->setMimeData(data.release(), QClipboard::Clipboard);
}
