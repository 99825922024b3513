// The posting-site browser pane: its own profile per vault, the address strip, the guide
// page, the navigation rules and the hot keys.
#include "views/posting/KolvaPostingSiteBrowserView.h"

#include "KolvaApp.h"
#include "KolvaThemePalette.h"
#include "KolvaWindowMessages.h"
#include "views/posting/KolvaPostingPageViewBase.h"
#include "views/title/KolvaTitleEditView.h"
#include "webview/KolvaWebViewBase.h"

#include "platform/KolvaDebugOutput.h"
#include "store/session/KolvaWorkspaceSession.h"

#include <QKeyEvent>
#include <QPainter>
#include <QTimer>
#include <QWebEngineDownloadRequest>
#include <QWebEngineFullScreenRequest>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineSettings>
#include <QWebEngineView>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <stdexcept>
#include <sys/stat.h>

namespace {

constexpr const char* kNoVault = "投稿サイトブラウザーを開く保管庫がありません。";
constexpr const char* kFolderFailed = "投稿サイトブラウザー用フォルダーを作成できませんでした。";

// Makes the folder (0700) unless a real folder is there already; a link or a file is refused.
void s_makePrivateFolder(const std::filesystem::path& folder)
{
    // mkdir with mode 0700 gives the owner alone access to the folder (the process umask still
    // applies). When the call succeeds, the function returns at once.
    if (::mkdir(folder.c_str(), 0700) == 0)
        return;
    // lstat, unlike stat, does not follow a symbolic link. A link to a folder is therefore not
    // S_ISDIR and is refused. errno is tested first in the condition, so it is read before lstat
    // can change it. Any error other than EEXIST, such as a missing parent or a denied permission,
    // falls through to the throw.
    struct stat st {};
    if (errno == EEXIST && ::lstat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
        return;
    throw std::runtime_error(kFolderFailed);
}

// Formats the low 24 bits as a CSS colour, so 0x222222 gives "#222222". Higher bits are masked
// off, so the output is always one hash sign and six digits, and it fits the eight-byte buffer
// with its terminator.
std::string s_hexColor(uint32_t rgb)
{
    char text[8];
    std::snprintf(text, sizeof text, "#%06x", rgb & 0xFFFFFFu);
    return text;
}

// Clears the in-flight flag on every way out of a creation step that did not finish it.
class CreatingFlagGuard {
public:
    // Armed when built. Unless release is called, the destructor clears the flag. An exception
    // thrown in a creation step therefore leaves m_creatingWebView false, and the next navigate
    // can start again.
    explicit CreatingFlagGuard(bool& flag) : m_flag(flag) {}
    ~CreatingFlagGuard()
    {
        if (m_armed)
            m_flag = false;
    }
    void release() { m_armed = false; }

private:
    bool& m_flag;
    bool m_armed = true;
};

} // namespace

// The pane's page: web navigations only, no new windows of their own, no permissions.
class KolvaBrowserPanePage : public QWebEnginePage {
public:
    // Every feature permission the page asks for is denied, and every full-screen request is
    // rejected.
    KolvaBrowserPanePage(QWebEngineProfile* profile, KolvaPostingSiteBrowserView* pane)
        : QWebEnginePage(profile)
        , m_pane(pane)
    {
        connect(this, &QWebEnginePage::featurePermissionRequested, this,
                [this](const QUrl& origin, QWebEnginePage::Feature feature) {
                    setFeaturePermission(origin, feature, QWebEnginePage::PermissionDeniedByUser);
                });
        connect(this, &QWebEnginePage::fullScreenRequested, this,
                [](QWebEngineFullScreenRequest request) { request.reject(); });
    }

protected:
    // Each navigation, whatever its type and whether or not it is in the main frame, is judged by
    // the pane's _acceptNavigation.
    bool acceptNavigationRequest(const QUrl& url, NavigationType, bool) override
    {
        return m_pane->_acceptNavigation(url);
    }
    // A page that opens a window gets this page: the new window's address loads in the pane.
    QWebEnginePage* createWindow(WebWindowType) override { return this; }

private:
    // The pane holds this page in m_page and deletes it in _releaseWebView, so the pane outlives
    // the page.
    KolvaPostingSiteBrowserView* m_pane;
};

KolvaPostingSiteBrowserView::KolvaPostingSiteBrowserView(KolvaApp* app, QWidget* parent)
    : KolvaWindowBase(app, parent)
{
    const KolvaThemePalette* palette = app->currentThemePalette();
    setBackgroundColor(palette ? palette->color(30) : 0xFFFFFF);
    setCursor(Qt::ArrowCursor);
}

// The address strip goes first. _releaseWebView then deletes the view, the page and the profile in
// that order, because a page must not outlive its QWebEngineProfile.
KolvaPostingSiteBrowserView::~KolvaPostingSiteBrowserView()
{
    m_addressStrip.reset();
    _releaseWebView();
}

// The pane starts hidden and has no browser until the first navigate. The strip opens empty. Its
// height handler lays out the pane again, so the web view always starts below the strip. The raw
// pane pointer is used only by the strip, which the destructor resets first.
std::unique_ptr<KolvaPostingSiteBrowserView> KolvaPostingSiteBrowserView::createInstance(KolvaApp* app,
                                                                                         QWidget* parent)
{
    std::unique_ptr<KolvaPostingSiteBrowserView> view(new KolvaPostingSiteBrowserView(app, parent));
    view->hide();
    view->m_addressStrip = KolvaTitleEditView::createInstance(app, KolvaTitleEditSurfaceRole::Address, view.get());
    view->m_addressStrip->openNode(GUID{}, "", false);
    KolvaPostingSiteBrowserView* pane = view.get();
    view->m_addressStrip->setHeightChangedHandler([pane] { pane->layout(); });
    view->layout();
    return view;
}

// Only WM_APPCOMMAND is handled, by passing it to a parent that is a KolvaWindowBase. Every other
// message, and every parent of another type, returns 0.
intptr_t KolvaPostingSiteBrowserView::handleMessage(uint32_t message, uintptr_t wParam, KolvaMessageParam& lParam)
{
    // The back and forward commands of the address strip: the pane's, as the browser's own.
    if (message == WM_APPCOMMAND) {
        if (auto* parent = dynamic_cast<KolvaWindowBase*>(parentWidget()))
            return parent->handleMessage(message, wParam, lParam);
    }
    return 0;
}

// Builds <vault>/.Sorvandel/webview-env/posting-site-browser, making or checking each level in
// turn. A link or a file at any level stops the walk with kFolderFailed. A missing session or an
// empty vault folder throws kNoVault.
std::filesystem::path KolvaPostingSiteBrowserView::userDataFolder() const
{
    KolvaWorkspaceSession* session = m_app->session();
    if (!session || session->vaultFolder().empty())
        throw std::runtime_error(kNoVault);
    std::filesystem::path folder = session->vaultFolder() / ".Sorvandel";
    s_makePrivateFolder(folder);
    folder /= "webview-env";
    s_makePrivateFolder(folder);
    folder /= "posting-site-browser";
    s_makePrivateFolder(folder);
    return folder;
}

// kNoNode keeps the node recorded earlier. An empty URL only makes sure a browser is being made,
// and a new browser shows the guide. A non-empty URL is checked before any state changes, so a
// refused URL throws and leaves the pane as it was.
void KolvaPostingSiteBrowserView::navigate(const std::string& url, uint32_t nodeIndex)
{
    if (nodeIndex != kNoNode)
        m_nodeIndex = nodeIndex;
    if (url.empty()) {
        if (!m_webView && !m_creatingWebView)
            _ensureWebView();
        return;
    }
    const QUrl checked = KolvaPostingPageViewBase::s_webUrlOrThrow(url);
    // The URL waits here while the browser is being made. A second navigate in that time replaces
    // it, and _onWebViewCreated loads whichever URL is left.
    m_pendingUrl = url;
    m_showingBlankGuide = false;
    m_guideLoadPending = false;
    // The strip shows the text as given. urlChanged later replaces it with the encoded form the
    // page reports.
    setUrl(url);
    _ensureWebView();
    // Creation is deferred to the next turn of the loop. So after the first _ensureWebView,
    // m_webView is still null and the call returns here.
    if (!m_webView)
        return;
    m_pendingUrl.clear();
    m_page->load(checked);
}

// An unchanged URL returns without reopening the strip.
void KolvaPostingSiteBrowserView::setUrl(const std::string& url)
{
    if (url == m_currentUrl)
        return;
    m_currentUrl = url;
    if (m_addressStrip)
        m_addressStrip->openNode(GUID{}, url, false);
}

void KolvaPostingSiteBrowserView::_ensureWebView()
{
    if (m_webView || m_creatingWebView)
        return;
    m_creatingWebView = true;
    CreatingFlagGuard guard(m_creatingWebView);
    // Each attempt gets a new generation. The timer's callback compares it, so an attempt that
    // closeWorkspace overtook does nothing.
    const uint64_t generation = ++m_generation;
    // This can throw. The guard then clears the in-flight flag, and no timer has been set.
    const std::filesystem::path folder = userDataFolder();
    // Created on the next turn of the loop, as the browser's own creation completes later:
    // requests until then only replace the pending URL.
    QTimer::singleShot(0, this, [this, generation, folder] { _onWebViewCreated(generation, folder); });
    guard.release();
}

void KolvaPostingSiteBrowserView::_onWebViewCreated(uint64_t generation, const std::filesystem::path& folder)
{
    // closeWorkspace, or a newer attempt, bumped the generation after this timer was set, so this
    // attempt is dropped.
    if (generation != m_generation)
        return;
    CreatingFlagGuard guard(m_creatingWebView);
    try {
        const QString path = QString::fromStdString(folder.string());
        // The profile name carries the generation, so a profile made after a close never takes the
        // name of the one before it.
        m_profile = std::make_unique<QWebEngineProfile>(
            QStringLiteral("SorvandelPostingSiteBrowser%1").arg(static_cast<qulonglong>(generation)));
        m_profile->setPersistentStoragePath(path);
        m_profile->setCachePath(path + QStringLiteral("/cache"));
        // Even session cookies are written to the vault's folder, so a sign-in lasts until the
        // vault's files are removed.
        m_profile->setPersistentCookiesPolicy(QWebEngineProfile::ForcePersistentCookies);
        // Every download the page starts is cancelled.
        connect(m_profile.get(), &QWebEngineProfile::downloadRequested, this,
                [](QWebEngineDownloadRequest* download) { download->cancel(); });
        ++m_profilesCreated;
        m_page = std::make_unique<KolvaBrowserPanePage>(m_profile.get(), this);
        m_page->settings()->setAttribute(QWebEngineSettings::JavascriptEnabled, true);
        m_page->settings()->setAttribute(QWebEngineSettings::LocalContentCanAccessFileUrls, false);
        m_page->settings()->setAttribute(QWebEngineSettings::LocalContentCanAccessRemoteUrls, false);
        // The view is parented to the pane for layout, but _releaseWebView deletes it explicitly
        // before its page.
        m_webView = new QWebEngineView(this);
        m_webView->setPage(m_page.get());
        _setupWebViewEvents();
        layout();
        m_webView->show();
        s_debugOutput("[PostingSiteBrowser] runtime=qtwebengine browserVersion=" + std::string(qWebEngineChromiumVersion()) +
                      " fixedFileVersion= fixedExe=\n");
        // The flag is cleared and the guard released before the pending URL is parsed. A throw
        // from here on reaches the catch, which releases the half-made browser.
        m_creatingWebView = false;
        guard.release();
        // With a pending URL, that URL is loaded on the next turn. Without one, the guide is
        // shown.
        if (!m_pendingUrl.empty()) {
            const QUrl url = KolvaPostingPageViewBase::s_webUrlOrThrow(m_pendingUrl);
            m_pendingUrl.clear();
            // A load issued in the same turn as the page's creation can be dropped by the
            // browser; the next turn of the loop is safe.
            QTimer::singleShot(0, this, [this, generation, url] {
                // The generation and the page are checked again, because closeWorkspace may come
                // between the two turns.
                if (generation == m_generation && m_page)
                    m_page->load(url);
            });
            return;
        }
        _showBlankGuide();
    } catch (const std::exception& e) {
        // Nothing is shown to the user; the next navigate starts a new attempt.
        s_debugOutput(std::string("[PostingSiteBrowser] creation failed: ") + e.what() + "\n");
        // This also clears m_creatingWebView and m_guideLoadPending, so the pane returns to having
        // no browser.
        _releaseWebView();
    }
}

void KolvaPostingSiteBrowserView::_setupWebViewEvents()
{
    // While the guide is shown, the strip stays empty rather than showing the guide's data:
    // address.
    connect(m_webView, &QWebEngineView::urlChanged, this, [this](const QUrl& url) {
        if (m_showingBlankGuide) {
            setUrl(std::string());
            return;
        }
        if (url.isValid() && !url.isEmpty())
            setUrl(url.toString(QUrl::FullyEncoded).toStdString());
    });
    // The one data: load let through is the guide's own; it ends with its load.
    connect(m_webView, &QWebEngineView::loadFinished, this, [this](bool) { m_guideLoadPending = false; });
    // Only the view and its widgets as they exist now are watched. Widgets added later are caught
    // by the filter's ChildAdded branch.
    _watchForKeys(m_webView);
}

// http and https always pass. A data: navigation passes only once per guide load, because it
// consumes m_guideLoadPending; a data: link followed from inside the guide is then refused. Every
// other scheme is traced and refused.
bool KolvaPostingSiteBrowserView::_acceptNavigation(const QUrl& url)
{
    const QString scheme = url.scheme().toLower();
    if (scheme == QLatin1String("http") || scheme == QLatin1String("https"))
        return true;
    if (scheme == QLatin1String("data") && m_guideLoadPending) {
        m_guideLoadPending = false;
        return true;
    }
    s_debugOutput("[PostingSiteBrowser] navigation refused: " + url.scheme().toStdString() + "\n");
    return false;
}

std::string KolvaPostingSiteBrowserView::buildBlankGuideHtml() const
{
    const KolvaThemePalette* palette = m_app->currentThemePalette();
    // Each colour is taken from the palette index or, when there is no palette, from the fallback.
    // For example, with no palette, index 31 becomes "#222222".
    const auto color = [palette](int index, uint32_t fallback) {
        return s_hexColor(palette ? palette->color(index) : fallback);
    };
    // color-scheme follows the palette's isDark, so the browser's own controls and scrollbars
    // match the theme.
    const bool dark = palette && palette->isDark;
    std::string html = "<!doctype html><html lang=\"ja\"><head><meta charset=\"utf-8\">";
    html += "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\"><style>";
    html += std::string(":root{color-scheme:") + (dark ? "dark" : "light") + ";}";
    html += "body{margin:0;min-height:100vh;display:grid;place-items:center;background:" + color(30, 0xFFFFFF) +
            ";color:" + color(31, 0x222222) +
            ";font-family:\"BIZ UDPGothic\",\"Yu Gothic\",\"Meiryo\",\"Noto Sans CJK JP\",sans-serif;line-height:1.7;}";
    html += ".guide{box-sizing:border-box;max-width:560px;margin:24px;padding:20px 22px;border:1px solid " +
            color(27, 0xDDDDDD) + ";border-radius:12px;background:" + color(26, 0xF7F7F7) +
            ";box-shadow:0 8px 24px rgba(0,0,0,.08);}";
    html += ".title{font-size:16px;font-weight:700;margin:0 0 8px;}";
    html += ".body{font-size:14px;margin:0;color:" + color(24, 0x666666) + ";}";
    html += "</style></head><body><section class=\"guide\">";
    html += "<p class=\"title\">投稿／公募ブラウザー</p>";
    html += "<p class=\"body\">この画面は、作品の投稿管理や公募管理で内蔵ブラウザを使う設定の時に使用されます。"
            "投稿サイトや公募のURLを開くと、ここにページが表示されます。</p>";
    html += "</section></body></html>";
    return html;
}

// The flag is set before setHtml, so _acceptNavigation lets the guide's data: navigation through.
// Without a page, only the strip is cleared.
void KolvaPostingSiteBrowserView::_showBlankGuide()
{
    m_showingBlankGuide = true;
    setUrl(std::string());
    if (!m_page)
        return;
    m_guideLoadPending = true;
    m_page->setHtml(QString::fromStdString(buildBlankGuideHtml()));
}

void KolvaPostingSiteBrowserView::layout()
{
    const QRect area = rect();
    const int stripHeight = m_addressStrip ? m_addressStrip->titleHeight() : 0;
    // A QRect's bottom is top+height-1. For an area 600 tall with a 32-pixel strip, split is 32
    // and the view gets 568. If the strip is taller than the area, split stops at the area's end
    // and the view's height is 0.
    const int split = std::min(area.top() + stripHeight, area.bottom() + 1);
    if (m_addressStrip)
        m_addressStrip->setGeometry(area.left(), area.top(), area.width(), split - area.top());
    if (m_webView)
        m_webView->setGeometry(area.left(), split, area.width(), std::max(area.bottom() + 1 - split, 0));
}

void KolvaPostingSiteBrowserView::applyTheme()
{
    const KolvaThemePalette* palette = m_app->currentThemePalette();
    // The same palette colour, or white, as the constructor and paintEvent use.
    setBackgroundColor(palette ? palette->color(30) : 0xFFFFFF);
    if (m_addressStrip)
        m_addressStrip->applyTheme();
    // A web page keeps its own colours; only the guide is drawn in the theme's.
    if (m_showingBlankGuide && m_webView)
        _showBlankGuide();
    update();
}

// The generation bump makes any pending creation or load timer do nothing. Releasing the view,
// page and profile lets go of the vault's browser folder. The strip is emptied and the pane hidden
// until the next navigate.
void KolvaPostingSiteBrowserView::closeWorkspace()
{
    m_pendingUrl.clear();
    m_currentUrl.clear();
    m_nodeIndex = kNoNode;
    m_showingBlankGuide = false;
    ++m_generation;
    _releaseWebView();
    if (m_addressStrip)
        m_addressStrip->clear();
    hide();
}

void KolvaPostingSiteBrowserView::_releaseWebView()
{
    // Both flags are cleared because a creation that did not finish has no browser left to finish.
    // The delete and the resets do nothing when nothing was made.
    m_creatingWebView = false;
    m_guideLoadPending = false;
    delete m_webView;
    m_webView = nullptr;
    m_page.reset();
    m_profile.reset();
}

void KolvaPostingSiteBrowserView::resizeEvent(QResizeEvent* event)
{
    KolvaWindowBase::resizeEvent(event);
    // The strip and the view are placed again for the new size.
    layout();
}

void KolvaPostingSiteBrowserView::paintEvent(QPaintEvent*)
{
    const KolvaThemePalette* palette = m_app->currentThemePalette();
    QPainter painter(this);
    // Fills the area the strip and the view do not cover, for example before the browser exists.
    painter.fillRect(rect(), QColor::fromRgb(palette ? palette->color(30) : 0xFFFFFF));
}

// Filters every widget in the tree, depth first. Children that are not widgets are skipped.
void KolvaPostingSiteBrowserView::_watchForKeys(QObject* object)
{
    object->installEventFilter(this);
    for (QObject* child : object->children()) {
        if (child->isWidgetType())
            _watchForKeys(child);
    }
}

bool KolvaPostingSiteBrowserView::eventFilter(QObject* watched, QEvent* event)
{
    if (event->type() == QEvent::ChildAdded) {
        // The browser makes its input widget (the focus proxy) after the page starts.
        QObject* child = static_cast<QChildEvent*>(event)->child();
        if (child && child->isWidgetType())
            _watchForKeys(child);
    } else if (KolvaWebViewBase::s_takeSideButton(this, event)) {
        // The mouse's side buttons walk the pane's history over an outside page too.
        return true;
    } else if (event->type() == QEvent::KeyPress) {
        auto* key = static_cast<QKeyEvent*>(event);
        const Qt::KeyboardModifiers modifiers = key->modifiers();
        const bool ctrl = modifiers & Qt::ControlModifier;
        const bool shift = modifiers & Qt::ShiftModifier;
        const bool alt = modifiers & Qt::AltModifier;
        // A hot key is posted to the app's thread as WM_KOLVA_HOTKEY and consumed, so the page
        // does not receive it. The bits carry Ctrl and Shift only.
        if (s_hotKeyCommand(key->key(), ctrl, shift, alt)) {
            const intptr_t bits = (ctrl ? KOLVA_HOTKEY_CTRL : 0) | (shift ? KOLVA_HOTKEY_SHIFT : 0);
            m_app->postThreadMessage(WM_KOLVA_HOTKEY, static_cast<uintptr_t>(key->key()),
                                     KolvaMessageParam::fromValue(bits));
            return true;
        }
    }
    // Every event not taken above goes on to the base filter.
    return KolvaWindowBase::eventFilter(watched, event);
}
