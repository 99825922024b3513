// Qt message boxes behind IKolvaDialogs.
#include "platform/KolvaDialogs.h"

#include <QDesktopServices>
#include <QMessageBox>
#include <QUrl>

namespace {

class KolvaQtDialogs final : public IKolvaDialogs {
public:
    KolvaMessageBoxAnswer messageBox(QWidget* owner, const std::string& text, const std::string& caption,
                                     KolvaMessageBoxStyle style) override
    {
        const QString qText = QString::fromStdString(text);
        const QString qCaption = QString::fromStdString(caption);
        switch (style) {
        case KolvaMessageBoxStyle::Error:
            QMessageBox::critical(owner, qCaption, qText);
            return KolvaMessageBoxAnswer::Ok;
        case KolvaMessageBoxStyle::Information:
            QMessageBox::information(owner, qCaption, qText);
            return KolvaMessageBoxAnswer::Ok;
        case KolvaMessageBoxStyle::WarningYesNo:
            return QMessageBox::warning(owner, qCaption, qText, QMessageBox::Yes | QMessageBox::No, QMessageBox::No) ==
                           QMessageBox::Yes
                       ? KolvaMessageBoxAnswer::Yes
                       : KolvaMessageBoxAnswer::No;
        }
        return KolvaMessageBoxAnswer::Ok;
    }
};

IKolvaDialogs* s_replacement = nullptr;

} // namespace

bool IKolvaDialogs::openExternalUrl(const std::string& url)
{
    const QUrl qUrl(QString::fromStdString(url), QUrl::StrictMode);
    const QString scheme = qUrl.scheme();
    if (!qUrl.isValid() || (scheme != QLatin1String("http") && scheme != QLatin1String("https") &&
                            scheme != QLatin1String("mailto")))
        return false;
    return QDesktopServices::openUrl(qUrl);
}

IKolvaDialogs& s_dialogs()
{
    static KolvaQtDialogs qtDialogs;
    return s_replacement ? *s_replacement : qtDialogs;
}

void s_setDialogs(IKolvaDialogs* dialogs)
{
    s_replacement = dialogs;
}
