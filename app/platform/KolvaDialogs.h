// The one small interface behind which the program's blocking dialogs (message boxes
// now; pickers later) are shown, so that tests replace it and never block on a dialog.
// UI thread only.
#pragma once

#include <string>

class QWidget;

enum class KolvaMessageBoxStyle {
    Error,        // a failure: OK only, error icon
    Information,  // a notice: OK only
    WarningYesNo, // a destructive question: Yes / No, No the default
};

enum class KolvaMessageBoxAnswer { Ok, Yes, No };

class IKolvaDialogs {
public:
    virtual ~IKolvaDialogs() = default;
    // Shows text (UTF-8) with the caption, owned by owner when not null.
    virtual KolvaMessageBoxAnswer messageBox(QWidget* owner, const std::string& text, const std::string& caption,
                                             KolvaMessageBoxStyle style) = 0;
};

// The dialogs of the process: real Qt dialogs unless replaced.
IKolvaDialogs& s_dialogs();
// Replaces them (not owned; it must outlive its use); null restores the real ones.
void s_setDialogs(IKolvaDialogs* dialogs);
