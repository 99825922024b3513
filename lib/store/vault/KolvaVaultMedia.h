// Attachment images of document bodies: finding the media identifiers a body refers to, and
// naming and writing the files that unreferenced media are rescued into.
//
// Rescued file name: the media identifier in lower-case text form, then "-<n>" for attempt n
// (nothing for attempt 0), then the extension of the MIME type: image/png ".png", image/jpeg
// and image/jpg ".jpg", image/webp ".webp", image/gif ".gif", image/bmp ".bmp",
// image/svg+xml ".svg", anything else ".bin" (exact, case-sensitive comparison).
#pragma once

#include "platform/KolvaGuid.h"

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

const char* s_mimeTypeExtension(const std::string& mimeType);
std::filesystem::path s_makeRescuedMediaPath(const std::filesystem::path& folder, const GUID& mediaId,
                                             const std::string& mimeType, uint32_t attempt);
// Creates a new file (never over an existing name or through a symlink), writes every byte,
// flushes it to disk and closes it. Failures throw the errno as an HRESULT diagnostic.
void s_writeWholeFile(const std::filesystem::path& path, const std::vector<uint8_t>& bytes);

// The media identifiers of a body's images, each once, in order of first appearance. Only a
// well-formed tag counts: "<img" followed by a blank, TAB, CR, LF or ">", closed by ">", whose
// first `src="` (a `data-src="` counts too) holds a 36-character identifier. Any other img tag,
// a file name or web address in src, or a stray "<img" is ordinary text and no reference.
std::vector<GUID> s_collectInlineImageMediaIds(std::string_view body);
