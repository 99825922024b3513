// The base of the side pane's tool pages that run one job on a worker (manuscript output,
// proofreading). It holds what their views share: the set-up, the page's name as the
// prefix of the view's messages ("<name>:error", "<name>:empty"), the fonts, the worker
// and the shared part of the page protocol: the plain "ready" (theme, fonts, then the
// view's own onPageReady), "menu:request" / "menu:action" ignored and the page's own
// "web-error" / "web-unhandledrejection" reports written to the debugger.
//
// Threads: UI thread only; a worker reaches its view only by the messages it posts.
#pragma once

#include "webview/KolvaWebViewBase.h"

#include "platform/KolvaThreadHandle.h"

#include <string>

class KolvaSideToolViewBase : public KolvaWebViewBase {
    Q_OBJECT

public:
    // What tells one tool page from the other.
    struct Page {
        // The host, the page's folder and the prefix of the view's message types.
        std::string name;
        // The view's name in its debug lines.
        std::string label;
        // The text a post that did not reach the page fails with.
        std::string sendFailedText;
        // What a message that is not an object with a string "type" fails with.
        std::string invalidText;
        // The "<name>:error" message a failed page message is answered with; none when empty.
        std::string failureReply;
    };

    // Waits for a running worker.
    ~KolvaSideToolViewBase() override;

    void postEmpty(const std::string& message);
    void postFont();
    // Waits for a running worker: the vault is closing and the job must not outlive it.
    virtual void waitForJob();

    // The UI and fixed-pitch font families, set by the side pane before postFont.
    std::string m_fontFamily;
    std::string m_fixedFontFamily;

protected:
    // handlers: the view's own message types, besides the shared ones.
    KolvaSideToolViewBase(KolvaApp* app, QWidget* parent, const Page& page,
                          std::map<std::string, MessageTable::Handler> handlers);

    // The page background until the page paints, the cursor, then the browser.
    void setUpView();
    // After the shared answer to "ready".
    virtual void onPageReady() = 0;

    // Posts to the page when there is one; a post that fails throws sendFailedText.
    void _post(const nlohmann::json& payload);
    // "<name>:error" {message}.
    void _postError(const std::string& message);
    void _joinWorker();

    KolvaThreadHandle m_workerThread;

private:
    void _onReady();

    std::string m_name;
    std::string m_sendFailedText;
};
