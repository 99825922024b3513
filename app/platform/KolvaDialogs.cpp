// Qt message boxes behind IKolvaDialogs.
#include "platform/KolvaDialogs.h"

#include "KolvaNameInputDialog.h"

#include "platform/KolvaDebugOutput.h"

#include <QApplication>
#include <QDesktopServices>
#include <QDir>
#include <QFileDialog>
#include <QMessageBox>
#include <QPointer>
#include <QThread>
#include <QTimer>
#include <QUrl>

#include <algorithm>
#include <cassert>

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

// ---- boxes told after the event ----
//
// States of a telling: none waiting; waiting (s_telling holds its texts, a drain is posted or a
// dialog's end will post one); on screen (the drain took the texts and the box runs its loop).
// The drain opens the box only from the event loop, with no dialog of s_dialogs() and no menu
// open, and no deeper in nested loops than the first text was found.

// How often a box that waits for a menu to close, or for a nested loop to end, looks again.
constexpr int kTellingRetryMs = 50;

struct KolvaTelling {
    QPointer<QWidget> owner;
    bool hadOwner = false;
    std::string caption;
    KolvaMessageBoxStyle style = KolvaMessageBoxStyle::Information;
    std::vector<std::string> texts;
    int loopLevel = 0;
};

std::optional<KolvaTelling> s_telling;
bool s_drainPosted = false;
// Dialogs of s_dialogs() running their loops now, and the texts of the message boxes among them.
int s_dialogsOpen = 0;
std::vector<std::vector<std::string>> s_textsOnScreen;

void s_drainTelling();

void s_postDrain(int delayMs)
{
    if (s_drainPosted || !QCoreApplication::instance())
        return;
    s_drainPosted = true;
    QTimer::singleShot(delayMs, QCoreApplication::instance(), [] {
        s_drainPosted = false;
        s_drainTelling();
    });
}

// A dialog of s_dialogs() runs its loop for the scope's life; at its end a waiting box may show.
class KolvaDialogOpen {
public:
    explicit KolvaDialogOpen(std::vector<std::string> texts = {})
    {
        ++s_dialogsOpen;
        s_textsOnScreen.push_back(std::move(texts));
    }
    ~KolvaDialogOpen()
    {
        --s_dialogsOpen;
        s_textsOnScreen.pop_back();
        if (s_telling)
            s_postDrain(0);
    }
    KolvaDialogOpen(const KolvaDialogOpen&) = delete;
    KolvaDialogOpen& operator=(const KolvaDialogOpen&) = delete;
};

IKolvaDialogs& s_target()
{
    static KolvaQtDialogs qtDialogs;
    return s_replacement ? *s_replacement : qtDialogs;
}

KolvaMessageBoxAnswer s_showBox(QWidget* owner, std::vector<std::string> texts, const std::string& caption,
                                KolvaMessageBoxStyle style)
{
    std::string joined;
    for (const std::string& text : texts)
        joined += (joined.empty() ? "" : "\n\n") + text;
    KolvaDialogOpen open(std::move(texts));
    return s_target().messageBox(owner, joined, caption, style);
}

// Every call goes to the real dialogs or their replacement; those that run a loop of their own
// are counted, so that a box told after an event never opens over them.
class KolvaDialogsGate final : public IKolvaDialogs {
public:
    KolvaMessageBoxAnswer messageBox(QWidget* owner, const std::string& text, const std::string& caption,
                                     KolvaMessageBoxStyle style) override
    {
        // Never two boxes at once: a notice asked for while another dialog is open (a job's
        // result delivered in that dialog's loop) comes after it. A question needs its answer now.
        if (style != KolvaMessageBoxStyle::WarningYesNo && s_dialogsOpen > 0) {
            s_tellAfterEvent(owner, text, caption, style);
            return KolvaMessageBoxAnswer::Ok;
        }
        return s_showBox(owner, {text}, caption, style);
    }
    bool openExternalUrl(const std::string& url) override { return s_target().openExternalUrl(url); }
    bool openLocalFolder(const std::filesystem::path& folder) override { return s_target().openLocalFolder(folder); }
    bool openLocalFile(const std::filesystem::path& file) override { return s_target().openLocalFile(file); }
    std::optional<std::filesystem::path> pickFolder(QWidget* owner, const std::filesystem::path& start) override
    {
        KolvaDialogOpen open;
        return s_target().pickFolder(owner, start);
    }
    std::optional<std::string> inputName(QWidget* owner, const std::string& text) override
    {
        KolvaDialogOpen open;
        return s_target().inputName(owner, text);
    }
    std::optional<std::filesystem::path> pickSaveFile(QWidget* owner, const std::filesystem::path& folder,
                                                      const std::string& title,
                                                      const std::string& defaultFileName) override
    {
        KolvaDialogOpen open;
        return s_target().pickSaveFile(owner, folder, title, defaultFileName);
    }
    std::optional<std::filesystem::path> pickOpenFile(QWidget* owner, const std::filesystem::path& folder,
                                                      const std::vector<KolvaFileFilter>& filters,
                                                      const std::string& title) override
    {
        KolvaDialogOpen open;
        return s_target().pickOpenFile(owner, folder, filters, title);
    }
    std::optional<std::filesystem::path> pickSaveFileOfType(QWidget* owner, const std::filesystem::path& folder,
                                                            const std::vector<KolvaFileFilter>& filters,
                                                            const std::string& title,
                                                            const std::string& defaultExtension,
                                                            const std::string& defaultFileName) override
    {
        KolvaDialogOpen open;
        return s_target().pickSaveFileOfType(owner, folder, filters, title, defaultExtension, defaultFileName);
    }
};

bool s_isOnScreenOrWaiting(const std::string& text)
{
    for (const std::vector<std::string>& texts : s_textsOnScreen) {
        if (std::find(texts.begin(), texts.end(), text) != texts.end())
            return true;
    }
    return s_telling && std::find(s_telling->texts.begin(), s_telling->texts.end(), text) != s_telling->texts.end();
}

// The more serious of two styles of the texts one box tells.
KolvaMessageBoxStyle s_graver(KolvaMessageBoxStyle a, KolvaMessageBoxStyle b)
{
    if (a == KolvaMessageBoxStyle::Error || b == KolvaMessageBoxStyle::Error)
        return KolvaMessageBoxStyle::Error;
    if (a == KolvaMessageBoxStyle::Warning || b == KolvaMessageBoxStyle::Warning)
        return KolvaMessageBoxStyle::Warning;
    return KolvaMessageBoxStyle::Information;
}

void s_drainTelling()
{
    if (!s_telling)
        return;
    // The end of the dialog open now posts the drain again.
    if (s_dialogsOpen > 0)
        return;
    // Found inside the program's loop, the box never opens in a loop nested deeper than that (a
    // menu or a dialog the event went on to run); found before any loop ran, any loop will do.
    const bool deeper = s_telling->loopLevel > 0 && QThread::currentThread()->loopLevel() > s_telling->loopLevel;
    if (QApplication::activePopupWidget() || deeper) {
        s_postDrain(kTellingRetryMs);
        return;
    }
    KolvaTelling telling = std::move(*s_telling);
    s_telling.reset();
    if (telling.hadOwner && !telling.owner) {
        std::string all;
        for (const std::string& text : telling.texts)
            all += "\n" + text;
        s_debugOutput("message box of a window that has gone:" + all);
        return;
    }
    s_showBox(telling.owner.data(), std::move(telling.texts), telling.caption, telling.style);
}

} // namespace

bool s_tellAfterEvent(QWidget* owner, const std::string& text, const std::string& caption, KolvaMessageBoxStyle style)
{
    assert(style != KolvaMessageBoxStyle::WarningYesNo && "a question needs its answer now");
    if (style == KolvaMessageBoxStyle::WarningYesNo)
        style = KolvaMessageBoxStyle::Warning;
    if (s_isOnScreenOrWaiting(text)) {
        s_debugOutput("message box already on screen or waiting: " + text);
        return false;
    }
    // Without an event loop there is no event to wait for.
    if (!QCoreApplication::instance()) {
        s_dialogs().messageBox(owner, text, caption, style);
        return true;
    }
    assert(QThread::currentThread() == QCoreApplication::instance()->thread() && "UI thread only");
    const int loopLevel = QThread::currentThread()->loopLevel();
    if (!s_telling) {
        s_telling.emplace();
        s_telling->owner = owner;
        s_telling->hadOwner = owner != nullptr;
        s_telling->caption = caption;
        s_telling->style = style;
        s_telling->loopLevel = loopLevel;
    } else {
        if (!s_telling->hadOwner && owner) {
            s_telling->owner = owner;
            s_telling->hadOwner = true;
        }
        s_telling->style = s_graver(s_telling->style, style);
        s_telling->loopLevel = std::min(s_telling->loopLevel, loopLevel);
    }
    s_telling->texts.push_back(text);
    s_postDrain(0);
    return true;
}

bool s_tellingPending()
{
    return s_telling.has_value();
}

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
    static KolvaDialogsGate gate;
    return gate;
}

void s_setDialogs(IKolvaDialogs* dialogs)
{
    if (s_telling) {
        s_debugOutput("message box dropped with the dialogs that were to show it");
        s_telling.reset();
    }
    s_replacement = dialogs;
}
