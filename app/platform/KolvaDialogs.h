// The one small interface behind which the program's blocking dialogs (message boxes,
// the folder picker, the name input) are shown and addresses are opened outside the program, so that
// tests replace it and never block on a dialog or start a browser.
//
// A quit from outside (a signal, the desktop's session ending) closes the real dialogs: each one
// open runs a loop of its own, in which the browser engine delivers nothing from the pages, so
// a dialog nobody answers would keep every page's answer from its view.
// UI thread only.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

class QDialog;
class QWidget;

// One file type of a file dialog: its display name and its pattern ("*.opml").
struct KolvaFileFilter {
    std::string name;
    std::string pattern;
};

enum class KolvaMessageBoxStyle {
    Error,        // a failure: OK only, error icon
    Information,  // a notice: OK only
    Warning,      // a caution that goes on: OK only, warning icon
    WarningYesNo, // a destructive question: Yes / No, No the default
};

enum class KolvaMessageBoxAnswer { Ok, Yes, No };

class IKolvaDialogs {
public:
    virtual ~IKolvaDialogs() = default;
    // Shows text (UTF-8) with the caption, owned by owner when not null.
    virtual KolvaMessageBoxAnswer messageBox(QWidget* owner, const std::string& text, const std::string& caption,
                                             KolvaMessageBoxStyle style) = 0;
    // Opens a web or mail address (http, https, mailto) in the user's own programs;
    // false when nothing could open it. Any other address is refused.
    virtual bool openExternalUrl(const std::string& url);
    // Shows an existing local folder in the desktop's file manager; false when nothing
    // could show it (a path that is no folder is refused).
    virtual bool openLocalFolder(const std::filesystem::path& folder);
    // Opens an existing regular file the program wrote itself with the desktop's default
    // application; false when nothing could open it (anything but a regular file is refused).
    virtual bool openLocalFile(const std::filesystem::path& file);
    // The folder picker titled "フォルダーを選択", starting in start when it is a folder;
    // nothing when the user cancels.
    virtual std::optional<std::filesystem::path> pickFolder(QWidget* owner, const std::filesystem::path& start);
    // The name-input dialog (one line, OK and キャンセル) with text as its first value;
    // the typed text (UTF-8) after OK, nothing after cancel.
    virtual std::optional<std::string> inputName(QWidget* owner, const std::string& text);
    // The save-file picker offering defaultFileName in the folder (the user's home when
    // empty), asking before it replaces a file; nothing when the user cancels.
    virtual std::optional<std::filesystem::path> pickSaveFile(QWidget* owner, const std::filesystem::path& folder,
                                                              const std::string& title,
                                                              const std::string& defaultFileName);
    // The open-file picker for an existing file, with the file types (the first one
    // selected), starting in folder when it is one; nothing when the user cancels.
    virtual std::optional<std::filesystem::path> pickOpenFile(QWidget* owner, const std::filesystem::path& folder,
                                                              const std::vector<KolvaFileFilter>& filters,
                                                              const std::string& title);
    // The save-file picker with file types, a default extension (added to a name typed
    // without one) and a default name; asks before it replaces a file.
    virtual std::optional<std::filesystem::path> pickSaveFileOfType(QWidget* owner, const std::filesystem::path& folder,
                                                                    const std::vector<KolvaFileFilter>& filters,
                                                                    const std::string& title,
                                                                    const std::string& defaultExtension,
                                                                    const std::string& defaultFileName);
};

// The dialogs of the process: real Qt dialogs unless replaced. A message box (OK only) asked for
// while another of these dialogs is open waits for it, as s_tellAfterEvent does, and answers Ok
// at once: never two boxes on screen, one over the other.
IKolvaDialogs& s_dialogs();
// A quit from outside: every real dialog open now closes as if cancelled (a message box as by
// its Escape, a picker with nothing chosen, the name input as by キャンセル), and until
// s_endQuitDialogs every real one asked for is answered at once in the same way, a message
// box's text going to the debug output: nobody may be there to answer it.
void s_cancelDialogsForQuit();
void s_endQuitDialogs();
bool s_dialogsCancelledForQuit();
// Runs a dialog of the program's own in its loop, as QDialog::exec, where a quit can close it;
// while a quit is under way it is not shown and answers QDialog::Rejected.
int s_execDialog(QDialog& dialog);
// Replaces them (not owned; it must outlive its use); null restores the real ones. A box still
// waiting to be told (s_tellAfterEvent) is dropped: it belonged to the dialogs replaced.
void s_setDialogs(IKolvaDialogs* dialogs);

// Tells text in a box (OK only, never a question) once the event being delivered now is over.
// A modal loop inside a focus change, an event filter, a paint, a timer or a page's message
// delivers further events while the toolkit or the browser engine is still in the middle of
// that one, and can delete what it still uses; so a failure found there is told from the event
// loop itself, after the event has returned.
//
// One box for what one thing the user did set going: every text asked for before the box opens
// goes into that one box, and a text already on screen or waiting is not added again (false is
// returned). The box waits while another dialog of s_dialogs() or a menu is open, and opens no
// deeper in nested loops than where the first of its texts was found. A box whose owner went
// (not null when asked for, gone since) is dropped. UI thread only.
bool s_tellAfterEvent(QWidget* owner, const std::string& text, const std::string& caption, KolvaMessageBoxStyle style);
// Whether a box asked for by s_tellAfterEvent waits to be shown.
bool s_tellingPending();
