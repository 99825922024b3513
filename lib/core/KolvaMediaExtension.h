// The file extension of a stored image's MIME type, shared by every writer of media files
// (the editor's temporary image files, the Markdown exporter's assets).
#pragma once

#include <string>
#include <string_view>

// Exact, case-sensitive: "image/png" ".png"; "image/jpeg" and "image/jpg" ".jpg";
// "image/gif" ".gif"; "image/webp" ".webp"; "image/bmp" ".bmp"; "image/svg+xml" ".svg";
// anything else ".bin".
std::string s_mediaExtensionFromMimeType(std::string_view mimeType);
