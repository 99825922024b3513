// The metadata panel's view: the "meta:node" message, fonts, and the page's requests.
#include "views/workspace/KolvaMetaView.h"

#include "KolvaApp.h"
#include "KolvaThemePalette.h"
#include "views/workspace/IKolvaMetaViewObserver.h"

#include "core/KolvaGuidText.h"
#include "platform/KolvaDebugOutput.h"

#include <QWebEngineView>

#include <algorithm>
#include <stdexcept>

namespace {

// Builds one relation entry. currentPathIndex is written only when it is set, so the page finds
// the key missing rather than null, as the protocol's "currentPathIndex?" allows.
nlohmann::json s_entryJson(const KolvaMetaRelationEntry& entry)
{
    nlohmann::json out{{"nodeId", s_uuidToU8String(entry.nodeId)}, {"displayPath", entry.displayPath}};
    if (entry.currentPathIndex)
        out["currentPathIndex"] = *entry.currentPathIndex;
    return out;
}

// An absent list and an empty one both come out as [], so the page never receives null for
// linkFrom, relationTo or relationFrom.
nlohmann::json s_entriesJson(const std::optional<std::vector<KolvaMetaRelationEntry>>& entries)
{
    nlohmann::json out = nlohmann::json::array();
    if (entries) {
        for (const KolvaMetaRelationEntry& entry : *entries)
            out.push_back(s_entryJson(entry));
    }
    return out;
}

// An absent date becomes JSON null, the form the page expects for a date the document lacks.
nlohmann::json s_dateJson(const std::optional<std::string>& text)
{
    return text ? nlohmann::json(*text) : nlohmann::json(nullptr);
}

// The "nodeId" of a node message as a GUID ("" gives the null GUID).
GUID s_readNodeId(const nlohmann::json& message)
{
    // A missing id or one that is not a string throws, so every node request must carry its id as
    // text.
    const auto it = message.find("nodeId");
    if (it == message.end() || !it->is_string())
        throw std::runtime_error("invalid meta nodeId.");
    return s_guidFromString(it->get<std::string>());
}

// 0 or 1 for the write-time member key holding first or second; anything else throws.
uint32_t s_readWriteTimeChoice(const nlohmann::json& message, const char* key, const char* first, const char* second)
{
    // Compares the member's text exactly. For key "mode" with first "now" and second "manual",
    // "now" gives 0 and "manual" gives 1. "Now" throws the unknown error, while a number or a
    // missing key throws the invalid one.
    const auto it = message.find(key);
    if (it == message.end() || !it->is_string())
        throw std::runtime_error(std::string("invalid meta write-time ") + key + ".");
    if (*it == first)
        return 0;
    if (*it == second)
        return 1;
    throw std::runtime_error(std::string("unknown meta write-time ") + key + ".");
}

} // namespace

std::string s_uuidToU8String(const GUID& guid)
{
    return s_guidToString(guid);
}

KolvaMetaView::KolvaMetaView(KolvaApp* app, QWidget* parent, IKolvaMetaViewObserver* observer,
                             const std::string& surface, std::string pageName)
    : KolvaWebViewBase(app, parent, "meta-" + surface, std::move(pageName)), m_observer(observer)
{
    // Types paired with nullptr have no handler to run. The four node requests share one id parser
    // through _nodeHandler.
    setMessageTable({
        .label = "META",
        .errorType = "meta:error",
        .handlers =
            {
                {"ready", [this](const nlohmann::json&) { _ready(); }},
                {"meta:height", [this](const nlohmann::json& message) { _onHeight(message); }},
                // The page's own error reports come back here; they are not requests.
                {"meta:error", nullptr},
                {"web-error", nullptr},
                {"web-unhandledrejection", nullptr},
                {"meta:hover", _nodeHandler(&IKolvaMetaViewObserver::onMetaHover)},
                {"meta:hover-leave", _nodeHandler(&IKolvaMetaViewObserver::onMetaHoverLeave)},
                {"meta:click", _nodeHandler(&IKolvaMetaViewObserver::onMetaClick)},
                {"meta:edit-work-settings", _nodeHandler(&IKolvaMetaViewObserver::onEditWorkSettings)},
                {"meta:write-time", [this](const nlohmann::json& message) { _onWriteTime(message); }},
            },
    });
}

KolvaMetaView::~KolvaMetaView() = default;

std::unique_ptr<KolvaMetaView> KolvaMetaView::createInstance(KolvaApp* app, QWidget* parent,
                                                             IKolvaMetaViewObserver* observer, const std::string& surface)
{
    std::unique_ptr<KolvaMetaView> view(new KolvaMetaView(app, parent, observer, surface, "meta"));
    // The background color is set before the view is shown and its web view set up. Without a
    // current palette the default background stays.
    if (const KolvaThemePalette* palette = app->currentThemePalette())
        view->setBackgroundColor(palette->color(30));
    view->show();
    view->setupWebView();
    return view;
}

nlohmann::json KolvaMetaView::s_nodeMessage(const KolvaMetaNodeInfo& info)
{
    return {{"type", "meta:node"},
            {"nodeId", s_uuidToU8String(info.nodeId)},
            {"requiresWriteMeta", info.requiresWriteMeta},
            {"actions", {{"editWorkSettings", info.editWorkSettings}}},
            {"dates",
             {{"createdAt", s_dateJson(info.createdAt)},
              {"updatedAt", s_dateJson(info.updatedAt)},
              {"writeBeginAt", s_dateJson(info.writeBeginAt)},
              {"writeEndAt", s_dateJson(info.writeEndAt)}}},
            {"relations",
             {{"linkToLabel", info.linkToLabel},
              {"linkFromLabel", info.linkFromLabel},
              {"linkTo", info.linkTo ? s_entryJson(*info.linkTo) : nlohmann::json(nullptr)},
              {"linkFrom", s_entriesJson(info.linkFrom)},
              {"relationTo", s_entriesJson(info.relationTo)},
              {"relationFrom", s_entriesJson(info.relationFrom)}}}};
}

void KolvaMetaView::showNode(const KolvaMetaNodeInfo& info)
{
    // The record is stored before the readiness check, so a call made before "ready" is not lost:
    // _ready sends it once the page loads, and sends it again after every reload.
    m_node = info;
    if (!isPageReady())
        return;
    if (!_postWebJsonMessage(s_nodeMessage(info)))
        throw std::runtime_error("WebView is not initialized.");
}

void KolvaMetaView::postFont()
{
    // Without a web view, or with either family empty, nothing is posted and nothing throws. A
    // later call, made after both fields are set, sends them.
    if (!webView() || m_fontFamily.empty() || m_fixedFontFamily.empty())
        return;
    if (!_postWebJsonMessage({{"type", "ui:font"}, {"fontFamily", m_fontFamily}, {"fixedFontFamily", m_fixedFontFamily}}))
        throw std::runtime_error("WebView is not initialized.");
}

void KolvaMetaView::_onHeight(const nlohmann::json& message)
{
    // A message without a height is ignored rather than treated as an error.
    const auto it = message.find("height");
    if (it == message.end())
        return;
    const int64_t asked = it->get<int64_t>(); // a non-number fails with the reader's error
    // Clamped to kMinHeight..kMaxHeight: a reported 20 becomes 48 and 900 becomes 600, so the cast
    // to int32_t cannot overflow.
    const int32_t height = static_cast<int32_t>(std::clamp<int64_t>(asked, kMinHeight, kMaxHeight));
    // An unchanged height returns early, so the observer hears only real changes.
    if (height == m_height)
        return;
    m_height = height;
    if (m_observer)
        m_observer->onMetaHeightChanged(height);
}

void KolvaMetaView::_onWriteTime(const nlohmann::json& message)
{
    // All parts are read and checked before the observer is called, so a malformed message throws
    // without any partial edit. Field 0 is writeBeginAt and 1 is writeEndAt; mode 0 is now and 1
    // is manual.
    const GUID nodeId = s_readNodeId(message);
    const uint32_t field = s_readWriteTimeChoice(message, "field", "writeBeginAt", "writeEndAt");
    const uint32_t mode = s_readWriteTimeChoice(message, "mode", "now", "manual");
    std::optional<std::string> value;
    // A missing or null value leaves nullopt. A value of any other non-string type throws.
    if (const auto valueIt = message.find("value"); valueIt != message.end() && !valueIt->is_null()) {
        if (!valueIt->is_string())
            throw std::runtime_error("invalid meta write-time value.");
        value = valueIt->get<std::string>();
    }
    // Without an observer the message is still validated, then dropped.
    if (m_observer)
        m_observer->onWriteTimeEdit(nodeId, field, mode, value);
}

KolvaWebViewBase::MessageTable::Handler KolvaMetaView::_nodeHandler(void (IKolvaMetaViewObserver::*member)(const GUID&))
{
    // The lambda captures this and the member pointer. The id is parsed before the observer check,
    // so a bad id throws even when no observer is set.
    return [this, member](const nlohmann::json& message) {
        const GUID nodeId = s_readNodeId(message);
        if (m_observer)
            (m_observer->*member)(nodeId);
    };
}

void KolvaMetaView::_ready()
{
    s_debugOutput("\nMETA VIEW READY!!\n");
    applyPaletteTheme(0xFCF8EF);
    // Fonts go out here only if the pane set both families before the page became ready; otherwise
    // a later postFont call sends them.
    postFont();
    showPageReady();
    if (m_node) {
        // The record is copied out first, so showNode receives a value that is not the m_node it
        // reassigns.
        const KolvaMetaNodeInfo info = *m_node;
        showNode(info);
    }
}
