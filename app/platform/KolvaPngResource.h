// Decoding of the PNG images carried in the program's Qt resources (the icon sets of the
// outline tree and the tab strip), by the number each image is known by.
// UI thread only (QPixmap).
#pragma once

#include "platform/KolvaHresult.h"

#include <cstdint>

class QPixmap;

// The code of a resource number no image is carried under (as the Windows loader reports
// a missing resource).
inline constexpr uint32_t ERROR_RESOURCE_NAME_NOT_FOUND = 1814;
// The code of bytes that do not decode as an image.
inline constexpr HRESULT WINCODEC_ERR_BADIMAGE = static_cast<HRESULT>(0x88982F60u);

// Loads resource ":/sorvandel/png/<resourceId>.png" into *out as a premultiplied 32-bit
// pixmap. E_INVALIDARG for a null out; HRESULT_FROM_WIN32(ERROR_RESOURCE_NAME_NOT_FOUND)
// when no such resource exists; E_FAIL for an empty or unreadable one;
// WINCODEC_ERR_BADIMAGE when it does not decode. *out is changed only on success.
HRESULT s_loadPngResourceBitmap(uint32_t resourceId, QPixmap* out);
