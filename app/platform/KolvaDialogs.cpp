// Qt message boxes behind IKolvaDialogs.
#include "platform/KolvaDialogs.h"

#include "KolvaNameInputDialog.h"

#include "platform/KolvaDebugOutput.h"

#include <QApplication>
#include <QDesktopServices>
#include <QDir>
#include <QFileDialog>
#include <QMessageBox>
#include <QUrl>

namespace {

// Set from a quit's cancel to its end.
bool s_quitCancel = false;

class KolvaQtDialogs final : public IKolvaDialogs {
public:
    KolvaMessageBoxAnswer messageBox(QWidget* owner, const std::string& text, const std::string& caption,
                                     KolvaMessageBoxStyle style) override
    {
        const bool yesNo = style == KolvaMessageBoxStyle::WarningYesNo;
        if (s_quitCancel) {
            s_debugOutput("message box while quitting: " + text);
            return yesNo ? KolvaMessageBoxAnswer::No : KolvaMessageBoxAnswer::Ok;
        }
        QMessageBox::Icon icon = QMessageBox::Warning;
        if (style == KolvaMessageBoxStyle::Error)
            icon = QMessageBox::Critical;
        else if (style == KolvaMessageBoxStyle::Information)
            icon = QMessageBox::Information;
        QMessageBox box(icon, QString::fromStdString(caption), QString::fromStdString(text),
                        yesNo ? QMessageBox::Yes | QMessageBox::No : QMessageBox::Ok, owner);
        if (yesNo) {
            box.setDefaultButton(QMessageBox::No);
            box.setEscapeButton(QMessageBox::No);
        }
        // A box closed by a quit answers as its Escape does: No to a question.
        const int answer = s_execDialog(box);
        if (!yesNo)
            return KolvaMessageBoxAnswer::Ok;
        return answer == QMessageBox::Yes ? KolvaMessageBoxAnswer::Yes : KolvaMessageBoxAnswer::No;
    }
};

IKolvaDialogs* s_replacement = nullptr;

} // namespace

void s_cancelDialogsForQuit()
{
    s_quitCancel = true;
    // Menus first (their loops end as they hide), then the dialogs from the top one down; a
    // dialog that does not hide when rejected ends the walk rather than spinning on it.
    for (int guard = 0; guard < 64; ++guard) {
        QWidget* popup = QApplication::activePopupWidget();
        if (!popup)
            break;
        popup->close();
        if (QApplication::activePopupWidget() == popup)
            break;
    }
    for (int guard = 0; guard < 64; ++guard) {
        QWidget* modal = QApplication::activeModalWidget();
        if (!modal)
            break;
        if (auto* dialog = qobject_cast<QDialog*>(modal))
            dialog->reject();
        else
            modal->close();
        if (QApplication::activeModalWidget() == modal)
            break;
    }
}

void s_endQuitDialogs()
{
    s_quitCancel = false;
}

bool s_dialogsCancelledForQuit()
{
    return s_quitCancel;
}

int s_execDialog(QDialog& dialog)
{
    if (s_quitCancel)
        return QDialog::Rejected;
    return dialog.exec();
}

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
    QFileDialog dialog(owner, QStringLiteral("フォルダーを選択"), startFolder);
    dialog.setFileMode(QFileDialog::Directory);
    dialog.setOption(QFileDialog::ShowDirsOnly);
    if (s_execDialog(dialog) != QDialog::Accepted || dialog.selectedFiles().isEmpty())
        return std::nullopt;
    const QString chosen = dialog.selectedFiles().front();
    if (chosen.isEmpty())
        return std::nullopt;
    return std::filesystem::path(chosen.toStdString());
}

std::optional<std::filesystem::path> IKolvaDialogs::pickSaveFile(QWidget* owner, const std::filesystem::path& folder,
                                                                const std::string& title,
                                                                const std::string& defaultFileName)
{
    const std::filesystem::path start = folder.empty() ? std::filesystem::path(QDir::homePath().toStdString()) : folder;
    QFileDialog dialog(owner, QString::fromStdString(title), QString::fromStdString(start.string()));
    dialog.setAcceptMode(QFileDialog::AcceptSave);
    dialog.setFileMode(QFileDialog::AnyFile);
    dialog.selectFile(QString::fromStdString(defaultFileName));
    if (s_execDialog(dialog) != QDialog::Accepted || dialog.selectedFiles().isEmpty())
        return std::nullopt;
    const QString chosen = dialog.selectedFiles().front();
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
    if (s_execDialog(dialog) != QDialog::Accepted || dialog.selectedFiles().isEmpty())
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
