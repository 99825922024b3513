// The system clipboard for the editor pages, which cannot reach it from inside their web
// views: the clipboard's text, and an image put there in the forms other programs paste
// best. Stateless; UI thread only (QClipboard lives there).
#pragma once

#include <QString>

#include <cstdint>
#include <string>
#include <vector>

class QWidget;

// A decoded image: 32 bits per pixel in the byte order blue, green, red, alpha, rows from
// top to bottom, each exactly stride (= width * 4) bytes long.
struct KolvaDecodedImage {
    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t stride = 0;
    std::vector<uint8_t> pixels;
};

class KolvaClipboard {
public:
    // The clipboard's text; empty when it holds none. The owner is the asking view (the
    // clipboard itself is the application's).
    static QString readText(QWidget* owner);
    // Replaces the clipboard's content with the UTF-8 text (pages that copy tables or a
    // selection hand it here). Throws std::runtime_error
    // "クリップボードに書き込めませんでした。" when there is no clipboard to write.
    static void writeText(QWidget* owner, const std::string& textUtf8);
    // Replaces the clipboard's content with the image: the file's bytes unchanged under
    // "image/png" when mimeType is exactly that, and the decoded picture when it decodes.
    // Throws std::runtime_error: "コピー対象の画像が見つかりません。" for no bytes,
    // "画像をクリップボードに書き込めませんでした。" when neither form could be made (the
    // clipboard is left empty then).
    static void writeImage(QWidget* owner, const std::string& mimeType, const std::vector<uint8_t>& bytes);
    // Decodes the bytes. The header's size is checked before any pixel is decoded:
    // "画像データを読み込めません。" for empty, oversized or unreadable data,
    // "画像サイズが不正です。" for a side of 0 or 2^31 and above,
    // "画像が大きすぎるためコピーできません。" when a row or the whole picture passes 4 GiB - 1.
    static KolvaDecodedImage decodeImageToBgra(const std::vector<uint8_t>& bytes);
};
