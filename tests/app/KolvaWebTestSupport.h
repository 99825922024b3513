// Runs the program's own pages in the real browser engine inside a test process: the
// page scheme registered before the application exists, one application object, a
// private settings/data/cache folder for the browser profile, a dialog stand-in that
// records instead of blocking, and helpers that wait on the event loop.
#pragma once

#include "KolvaWindowBase.h"
#include "platform/KolvaDialogs.h"

#include <QImage>
#include <QString>
#include <QVariant>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

class QWebEnginePage;
class QWidget;

// The test process's application (created at the first call) with the page scheme
// registered and HOME/XDG folders pointing into a private temporary folder.
void s_ensureWebTestApplication();

// Runs the event loop until condition holds or timeoutMs passes; the final value.
bool s_waitUntil(const std::function<bool()>& condition, int timeoutMs = 15000);
// Runs the event loop for that long.
void s_pumpEvents(int milliseconds);
// Runs script in the page's main world and waits for its value (a Promise is not awaited).
QVariant s_runJavaScript(QWebEnginePage* page, const QString& script, int timeoutMs = 10000);
// What the widget shows now, drawn the way it is on screen (child browsers included).
QImage s_screenshot(QWidget* widget);

// Dialogs that never block: message boxes and external opens are recorded.
class KolvaRecordingDialogs : public IKolvaDialogs {
public:
    KolvaRecordingDialogs();
    ~KolvaRecordingDialogs() override;
    KolvaMessageBoxAnswer messageBox(QWidget* owner, const std::string& text, const std::string& caption,
                                     KolvaMessageBoxStyle style) override;
    bool openExternalUrl(const std::string& url) override;

    std::vector<std::string> messages;
    std::vector<std::string> openedUrls;
};

// A window that records the messages it receives (and takes their payloads).
class KolvaRecordingWindow : public KolvaWindowBase {
public:
    struct Received {
        uint32_t message = 0;
        uintptr_t wParam = 0;
        KolvaMessageParam lParam;
    };

    explicit KolvaRecordingWindow(KolvaApp* app);
    intptr_t handleMessage(uint32_t message, uintptr_t wParam, KolvaMessageParam& lParam) override;

    std::vector<Received> received;
};
