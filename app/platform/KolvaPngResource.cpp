// PNG resources: found by number, read whole, decoded to a premultiplied pixmap.
#include "platform/KolvaPngResource.h"

#include <QByteArray>
#include <QFile>
#include <QImage>
#include <QPixmap>
#include <QString>

static void s_initTreeIconResources()
{
    // The resource object sits in a static library; naming it keeps the linker from
    // dropping it.
    Q_INIT_RESOURCE(treeicons);
    Q_INIT_RESOURCE(sidebaricons);
}

HRESULT s_loadPngResourceBitmap(uint32_t resourceId, QPixmap* out)
{
    if (!out)
        return E_INVALIDARG;
    static const bool initialized = [] {
        s_initTreeIconResources();
        return true;
    }();
    (void)initialized;
    QFile file(QStringLiteral(":/sorvandel/png/%1.png").arg(resourceId));
    if (!file.exists())
        return HRESULT_FROM_WIN32(ERROR_RESOURCE_NAME_NOT_FOUND);
    if (!file.open(QIODevice::ReadOnly))
        return E_FAIL;
    const QByteArray bytes = file.readAll();
    if (bytes.isEmpty())
        return E_FAIL;
    QImage image;
    if (!image.loadFromData(bytes, "PNG") || image.isNull())
        return WINCODEC_ERR_BADIMAGE;
    QPixmap pixmap = QPixmap::fromImage(image.convertToFormat(QImage::Format_ARGB32_Premultiplied));
    if (pixmap.isNull())
        return E_FAIL;
    *out = std::move(pixmap);
    return S_OK;
}
