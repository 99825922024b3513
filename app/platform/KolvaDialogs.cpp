// Qt message boxes behind IKolvaDialogs.
#include "platform/KolvaDialogs.h"

#include "KolvaNameInputDialog.h"

#include <QDesktopServices>
#include <QDir>
#include <QFileDialog>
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
        case KolvaMessageBoxStyle::Warning:
            QMessageBox::warning(owner, qCaption, qText);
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

bool IKolvaDialogs::openLocalFolder(const std::filesystem::path& folder)
{
    std::error_code ec;
    if (folder.empty() || !std::filesystem::is_directory(folder, ec))
        return false;
    return QDesktopServices::openUrl(QUrl::fromLocalFile(QString::fromStdString(folder.string())));
}

bool IKolvaDialogs::openLocalFile(const std::filesystem::path& file)
{
    std::error_code ec;
    if (file.empty() || !std::filesystem::is_regular_file(std::filesystem::symlink_status(file, ec)))
        return false;
    return QDesktopServices::openUrl(QUrl::fromLocalFile(QString::fromStdString(file.string())));
}

std::optional<std::filesystem::path> IKolvaDialogs::pickFolder(QWidget* owner, const std::filesystem::path& start)
{
    std::error_code ec;
    const QString startFolder =
        !start.empty() && std::filesystem::is_directory(start, ec) ? QString::fromStdString(start.string()) : QString();
    const QString chosen = QFileDialog::getExistingDirectory(owner, QStringLiteral("フォルダーを選択"), startFolder,
                                                             QFileDialog::ShowDirsOnly);
    if (chosen.isEmpty())
        return std::nullopt;
    return std::filesystem::path(chosen.toStdString());
}

std::optional<std::filesystem::path> IKolvaDialogs::pickSaveFile(QWidget* owner, const std::filesystem::path& folder,
                                                                const std::string& title,
                                                                const std::string& defaultFileName)
{
    const QString start = QString::fromStdString(
        ((folder.empty() ? std::filesystem::path(QDir::homePath().toStdString()) : folder) / defaultFileName).string());
    const QString chosen = QFileDialog::getSaveFileName(owner, QString::fromStdString(title), start);
    if (chosen.isEmpty())
        return std::nullopt;
    return std::filesystem::path(chosen.toStdString());
}

namespace {

QStringList s_qtNameFilters(const std::vector<KolvaFileFilter>& filters)
{
    QStringList list;
    for (const KolvaFileFilter& filter : filters) {
        const QString name = QString::fromStdString(filter.name);
        const QString pattern = QString::fromStdString(filter.pattern);
        // Qt reads the patterns from the parentheses of the name; a name without them gets its own.
        list << (name.contains(QLatin1Char('(')) ? name : name + QStringLiteral(" (") + pattern + QLatin1Char(')'));
    }
    return list;
}

std::optional<std::filesystem::path> s_runFileDialog(QFileDialog& dialog, const std::filesystem::path& folder,
                                                     const std::vector<KolvaFileFilter>& filters,
                                                     const std::string& title, const std::string& fileName = {})
{
    std::error_code ec;
    if (!folder.empty() && std::filesystem::is_directory(folder, ec))
        dialog.setDirectory(QString::fromStdString(folder.string()));
    if (!fileName.empty())
        dialog.selectFile(QString::fromStdString(fileName));
    if (!title.empty())
        dialog.setWindowTitle(QString::fromStdString(title));
    if (!filters.empty()) {
        const QStringList names = s_qtNameFilters(filters);
        dialog.setNameFilters(names);
        dialog.selectNameFilter(names.front());
    }
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty())
        return std::nullopt;
    return std::filesystem::path(dialog.selectedFiles().front().toStdString());
}

} // namespace

std::optional<std::filesystem::path> IKolvaDialogs::pickOpenFile(QWidget* owner, const std::filesystem::path& folder,
                                                                const std::vector<KolvaFileFilter>& filters,
                                                                const std::string& title)
{
    QFileDialog dialog(owner);
    dialog.setAcceptMode(QFileDialog::AcceptOpen);
    dialog.setFileMode(QFileDialog::ExistingFile);
    return s_runFileDialog(dialog, folder, filters, title);
}

std::optional<std::filesystem::path> IKolvaDialogs::pickSaveFileOfType(QWidget* owner,
                                                                      const std::filesystem::path& folder,
                                                                      const std::vector<KolvaFileFilter>& filters,
                                                                      const std::string& title,
                                                                      const std::string& defaultExtension,
                                                                      const std::string& defaultFileName)
{
    QFileDialog dialog(owner);
    dialog.setAcceptMode(QFileDialog::AcceptSave);
    dialog.setFileMode(QFileDialog::AnyFile);
    if (!defaultExtension.empty())
        dialog.setDefaultSuffix(QString::fromStdString(defaultExtension));
    return s_runFileDialog(dialog, folder, filters, title, defaultFileName);
}

std::optional<std::string> IKolvaDialogs::inputName(QWidget* owner, const std::string& text)
{
    KolvaNameInputContext context;
    context.text = text;
    if (KolvaNameInputDialog::s_run(owner, context) != KolvaNameInputDialog::kOk)
        return std::nullopt;
    return context.text;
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
