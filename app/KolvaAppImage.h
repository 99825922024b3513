// The application image (our own art, carried in the Qt resources) that the splash
// window, the caption bar and the window icon show. UI thread only.
#pragma once

#include <QImage>

// The image; a null image when the resource cannot be read (callers then draw without it).
const QImage& s_applicationImage();
