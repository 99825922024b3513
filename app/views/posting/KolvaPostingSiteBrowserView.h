// The side pane's posting-site browser (投稿／公募ブラウザー): an address strip on top and a
// browser below, with a profile of its own per open vault whose storage and cache live in
// <vault>/.Sorvandel/webview-env/posting-site-browser, so that logins to posting and
// contest sites belong to the vault. The pane carries no bridge, no channel and no handler
// for the program's own scheme: only http and https pages load, downloads are cancelled,
// permission requests denied, and new windows open in the pane itself. Without a URL it
// shows a guide page in the theme's colours.
//
// States:
//   NoBrowser  no profile, page or view (initial; after closeWorkspace)
//   Creating   m_creatingWebView: the folder is made and the creation is queued
//   Ready      profile, page and view exist
//   NoBrowser --navigate/_ensureWebView--> Creating --queued completion--> Ready
//   Creating|Ready --closeWorkspace--> NoBrowser (m_generation + 1)
// Every attempt takes the next generation; a completion of an older one changes nothing,
// and while Creating further URLs only replace the pending one (the last one wins).
//
// Threads: UI thread only.
#pragma once

#include "KolvaWindowBase.h"

#include <QUrl>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

class KolvaTitleEditView;
class QWebEngineProfile;
class QWebEngineView;
class KolvaBrowserPanePage;

class KolvaPostingSiteBrowserView : public KolvaWindowBase {
    Q_OBJECT

public:
    static constexpr uint32_t kNoNode = ~0u;

    static std::unique_ptr<KolvaPostingSiteBrowserView> createInstance(KolvaApp* app, QWidget* parent);
    ~KolvaPostingSiteBrowserView() override;

    intptr_t handleMessage(uint32_t message, uintptr_t wParam, KolvaMessageParam& lParam) override;

    // <vault>/.Sorvandel/webview-env/posting-site-browser, each missing folder made 0700.
    // "投稿サイトブラウザーを開く保管庫がありません。" without an open vault;
    // "投稿サイトブラウザー用フォルダーを作成できませんでした。" when a folder cannot be made.
    std::filesystem::path userDataFolder() const;
    // Opens the URL (http or https only) once the browser exists; an empty URL only makes
    // sure the browser is being created. A node index other than kNoNode is kept.
    void navigate(const std::string& url, uint32_t nodeIndex);
    // Shows the URL in the address strip when it changed.
    void setUrl(const std::string& url);
    void layout();
    void applyTheme();
    // The vault closes: the page goes, then its profile; the strip is emptied and the pane
    // hidden. The next URL makes a fresh profile for the vault then open.
    void closeWorkspace();

    // The HTML of the guide page for the current theme.
    std::string buildBlankGuideHtml() const;

    // State, for the side pane and tests.
    QWebEngineView* webView() const { return m_webView; }
    QWebEngineProfile* profile() const { return m_profile.get(); }
    KolvaTitleEditView* addressStrip() const { return m_addressStrip.get(); }
    const std::string& currentUrl() const { return m_currentUrl; }
    const std::string& pendingUrl() const { return m_pendingUrl; }
    uint32_t nodeIndex() const { return m_nodeIndex; }
    uint64_t generation() const { return m_generation; }
    bool isCreatingWebView() const { return m_creatingWebView; }
    bool isShowingBlankGuide() const { return m_showingBlankGuide; }
    uint64_t profilesCreated() const { return m_profilesCreated; }

protected:
    KolvaPostingSiteBrowserView(KolvaApp* app, QWidget* parent);
    void resizeEvent(QResizeEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    friend class KolvaBrowserPanePage;

    void _ensureWebView();
    void _onWebViewCreated(uint64_t generation, const std::filesystem::path& folder);
    void _setupWebViewEvents();
    void _showBlankGuide();
    void _releaseWebView();
    void _watchForKeys(QObject* object);
    bool _acceptNavigation(const QUrl& url);

    std::unique_ptr<KolvaTitleEditView> m_addressStrip;
    // Deleted in this order: view, page, profile (a profile outlives its pages).
    std::unique_ptr<QWebEngineProfile> m_profile;
    std::unique_ptr<KolvaBrowserPanePage> m_page;
    QWebEngineView* m_webView = nullptr;
    std::string m_pendingUrl;
    std::string m_currentUrl;
    uint32_t m_nodeIndex = kNoNode;
    uint64_t m_generation = 0;
    uint64_t m_profilesCreated = 0;
    bool m_creatingWebView = false;
    bool m_showingBlankGuide = false;
    // The guide is loaded from a data: URL, the one navigation besides the web that is let through.
    bool m_guideLoadPending = false;
};
