// Loads the application image from the resources linked in from the static app library.
#include "KolvaAppImage.h"

static void s_initResources()
{
    // The resource object sits in a static library; naming it keeps the linker from
    // dropping it.
    Q_INIT_RESOURCE(sorvandel);
}

const QImage& s_applicationImage()
{
    static const QImage image = [] {
        s_initResources();
        return QImage(QStringLiteral(":/sorvandel/app.png"));
    }();
    return image;
}
