// MIME type to file extension; see the header.
#include "core/KolvaMediaExtension.h"

std::string s_mediaExtensionFromMimeType(std::string_view mimeType)
{
    // Comparison is exact and byte for byte, so "image/PNG" or a type with parameters such as
    // "image/png; x" falls through to ".bin".
    if (mimeType == "image/png")
        return ".png";
    if (mimeType == "image/jpeg" || mimeType == "image/jpg")
        return ".jpg";
    if (mimeType == "image/gif")
        return ".gif";
    if (mimeType == "image/webp")
        return ".webp";
    if (mimeType == "image/bmp")
        return ".bmp";
    if (mimeType == "image/svg+xml")
        return ".svg";
    return ".bin";
}
