// The vertical-writing preview view: its page messages, stored and live texts.
#include "views/editor/KolvaVerticalPreviewView.h"

#include "KolvaApp.h"
#include "KolvaThemePalette.h"

#include "model/outline/KolvaOutlineState.h"
#include "model/records/KolvaDocument.h"
#include "platform/KolvaDebugOutput.h"
#include "store/session/KolvaWorkspaceSession.h"

#include <QWebEngineView>

#include <stdexcept>

namespace {

// Shown whenever the remembered node index is kNoNodeIndex. kUpdateFailed is shown after any
// exception while building or posting an update; the exception text goes only to the debugger
// output.
constexpr const char* kNoNodeSelected = "ノードが選択されていません。";
constexpr const char* kUpdateFailed = "縦書きプレビューを更新できませんでした。";

} // namespace

KolvaVerticalPreviewView::KolvaVerticalPreviewView(KolvaApp* app, QWidget* parent, std::string pageName)
    : KolvaWebViewBase(app, parent, "vertical-preview", std::move(pageName))
{
    // When the page reports ready, _onReady runs. The two menu messages are registered with no
    // handler, so the page may send them but nothing happens.
    setMessageTable({
        .label = "VERTICAL PREVIEW",
        .invalidText = "invalid vertical preview message.",
        .ready = [this] { _onReady(); },
        .handlers = {{"menu:request", nullptr}, {"menu:action", nullptr}},
    });
}

KolvaVerticalPreviewView::~KolvaVerticalPreviewView() = default;

std::unique_ptr<KolvaVerticalPreviewView> KolvaVerticalPreviewView::createInstance(KolvaApp* app, QWidget* parent)
{
    // Uses new rather than std::make_unique because the constructor is protected, and make_unique
    // cannot reach it.
    std::unique_ptr<KolvaVerticalPreviewView> view(new KolvaVerticalPreviewView(app, parent, "vertical-preview"));
    const KolvaThemePalette* palette = app->currentThemePalette();
    // Without a theme palette, the fixed colour is used so the web view still gets a background
    // before the page loads.
    view->setBackgroundColor(palette ? palette->color(30) : 0xFFFFFF);
    // Size 0 until the side pane lays it out; the page loads all the same.
    view->setGeometry(0, 0, 0, 0);
    view->setupWebView();
    return view;
}

void KolvaVerticalPreviewView::_post(const nlohmann::json& payload)
{
    postReportedJson(payload);
}

void KolvaVerticalPreviewView::_remember(uint32_t nodeIndex, uint32_t currentLine)
{
    m_nodeIndex = nodeIndex;
    m_currentLine = currentLine == 0 ? 1 : currentLine;
}

void KolvaVerticalPreviewView::postEmpty(const std::string& message)
{
    // With no web view nothing is sent. The node and line stored by _remember are kept, so
    // _onReady can show them once the page exists.
    if (!webView())
        return;
    _post({{"type", "vertical-preview:empty"}, {"message", message}});
}

void KolvaVerticalPreviewView::postFont()
{
    // An empty family posts nothing. The frame must set m_fontFamily before this call, or the page
    // keeps its own font.
    if (!webView() || m_fontFamily.empty())
        return;
    _post({{"type", "vertical-preview:font"}, {"fontFamily", m_fontFamily}, {"fontSizePx", m_fontSizePx}});
}

void KolvaVerticalPreviewView::postUpdate(const nlohmann::json& payload)
{
    // These checks run before the web-view check, so a malformed payload throws even when there is
    // no page to receive it.
    if (!payload.is_object())
        throw std::runtime_error("invalid vertical preview update.");
    if (const auto body = payload.find("body"); body != payload.end() && !body->is_string())
        throw std::runtime_error("invalid vertical preview update.");
    if (!webView())
        return;
    _post(payload);
}

nlohmann::json KolvaVerticalPreviewView::buildUpdateFromDocument(uint32_t nodeIndex, uint32_t currentLine) const
{
    // Any throw here is caught by showNode, which turns it into the update-failed empty state.
    KolvaWorkspaceSession* session = m_app->session();
    if (!session)
        throw std::runtime_error("保管庫が開かれていません。");
    KolvaOutlineState* outline = session->outlineState();
    if (!outline->isAlive(nodeIndex))
        throw std::runtime_error("選択ノードが見つかりません。");
    const KolvaOutlineNode node = outline->getNode(nodeIndex);
    const KolvaDocument document = session->loadDocument(nodeIndex);
    return {{"type", "vertical-preview:update"},
            {"title", node.name()},
            {"body", document.body},
            {"charCount", document.charCount},
            {"currentLine", currentLine}};
}

void KolvaVerticalPreviewView::showNode(uint32_t nodeIndex, uint32_t currentLine)
{
    // The index is stored even when it means no node, so a later page ready does not replay an
    // older node.
    _remember(nodeIndex, currentLine);
    if (m_nodeIndex == kNoNodeIndex) {
        postEmpty(kNoNodeSelected);
        return;
    }
    // One try block covers both loading the document and posting it, so a failure in either shows
    // the same empty state.
    try {
        postUpdate(buildUpdateFromDocument(m_nodeIndex, m_currentLine));
    } catch (const std::exception& e) {
        s_debugOutput("\nVERTICAL PREVIEW ERROR!!\n" + std::string(e.what()) + "\n");
        postEmpty(kUpdateFailed);
    }
}

void KolvaVerticalPreviewView::showText(uint32_t nodeIndex, const std::string& title, const std::string& body,
                                        uint64_t charCount, uint32_t currentLine)
{
    // Only the index and line are stored, not the text. When the page later becomes ready,
    // _onReady calls showNode, which shows the stored document rather than this live text.
    _remember(nodeIndex, currentLine);
    if (m_nodeIndex == kNoNodeIndex) {
        postEmpty(kNoNodeSelected);
        return;
    }
    try {
        // Text that is not valid UTF-8 cannot be serialised; it is reported like any failure.
        postUpdate({{"type", "vertical-preview:update"},
                    {"title", title},
                    {"body", body},
                    {"charCount", charCount},
                    {"currentLine", m_currentLine}});
    } catch (const std::exception& e) {
        s_debugOutput("\nVERTICAL PREVIEW SNAPSHOT ERROR!!\n" + std::string(e.what()) + "\n");
        postEmpty(kUpdateFailed);
    }
}

void KolvaVerticalPreviewView::_onReady()
{
    // Theme and font are sent before the page is marked ready and before any content is replayed.
    // The node is replayed only when one was remembered before the page loaded.
    applyPaletteTheme(0xFFFFFF);
    postFont();
    showPageReady();
    if (m_nodeIndex != kNoNodeIndex)
        showNode(m_nodeIndex, m_currentLine);
}
