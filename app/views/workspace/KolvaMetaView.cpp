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

nlohmann::json s_entryJson(const KolvaMetaRelationEntry& entry)
{
    nlohmann::json out{{"nodeId", s_uuidToU8String(entry.nodeId)}, {"displayPath", entry.displayPath}};
    if (entry.currentPathIndex)
        out["currentPathIndex"] = *entry.currentPathIndex;
    return out;
}

nlohmann::json s_entriesJson(const std::optional<std::vector<KolvaMetaRelationEntry>>& entries)
{
    nlohmann::json out = nlohmann::json::array();
    if (entries) {
        for (const KolvaMetaRelationEntry& entry : *entries)
            out.push_back(s_entryJson(entry));
    }
    return out;
}

nlohmann::json s_dateJson(const std::optional<std::string>& text)
{
    return text ? nlohmann::json(*text) : nlohmann::json(nullptr);
}

// The "nodeId" of a node message as a GUID ("" gives the null GUID).
GUID s_readNodeId(const nlohmann::json& message)
{
    const auto it = message.find("nodeId");
    if (it == message.end() || !it->is_string())
        throw std::runtime_error("invalid meta nodeId.");
    return s_guidFromString(it->get<std::string>());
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
}

KolvaMetaView::~KolvaMetaView() = default;

std::unique_ptr<KolvaMetaView> KolvaMetaView::createInstance(KolvaApp* app, QWidget* parent,
                                                             IKolvaMetaViewObserver* observer, const std::string& surface)
{
    std::unique_ptr<KolvaMetaView> view(new KolvaMetaView(app, parent, observer, surface, "meta"));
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
    if (!isPageReady()) {
        m_pendingNode = info;
        return;
    }
    m_pendingNode.reset();
    if (!_postWebJsonMessage(s_nodeMessage(info)))
        throw std::runtime_error("WebView is not initialized.");
}

void KolvaMetaView::postFont()
{
    if (!webView() || m_fontFamily.empty() || m_fixedFontFamily.empty())
        return;
    if (!_postWebJsonMessage({{"type", "ui:font"}, {"fontFamily", m_fontFamily}, {"fixedFontFamily", m_fixedFontFamily}}))
        throw std::runtime_error("WebView is not initialized.");
}

void KolvaMetaView::onWebMessageReceived(const std::string& text)
{
    try {
        const nlohmann::json message = parseJsonText(text);
        if (!message.is_object())
            throw std::runtime_error("invalid launcher message.");
        _dispatch(readJsonString(message, "type"), message);
    } catch (const std::exception& e) {
        s_debugOutput("\nMETA MESSAGE ERROR!!\n" + std::string(e.what()) + "\n");
        _postWebJsonMessage({{"type", "meta:error"}, {"text", e.what()}});
    }
}

void KolvaMetaView::_dispatch(const std::string& type, const nlohmann::json& message)
{
    if (type == "ready") {
        _ready();
        return;
    }
    if (type == "meta:height") {
        const auto it = message.find("height");
        if (it == message.end())
            return;
        const int64_t asked = it->get<int64_t>(); // a non-number fails with the reader's error
        const int32_t height = static_cast<int32_t>(std::clamp<int64_t>(asked, kMinHeight, kMaxHeight));
        if (height == m_height)
            return;
        m_height = height;
        if (m_observer)
            m_observer->onMetaHeightChanged(height);
        return;
    }
    if (type == "meta:error" || type == "web-error" || type == "web-unhandledrejection")
        return;
    if (type != "meta:hover" && type != "meta:hover-leave" && type != "meta:click" &&
        type != "meta:edit-work-settings" && type != "meta:write-time") {
        s_debugOutput("[漏れ]\n" + message.dump() + "\n");
        return;
    }
    const GUID nodeId = s_readNodeId(message);
    if (type == "meta:write-time") {
        uint32_t field = 0;
        const auto fieldIt = message.find("field");
        if (fieldIt == message.end() || !fieldIt->is_string())
            throw std::runtime_error("invalid meta write-time field.");
        if (*fieldIt == "writeBeginAt")
            field = 0;
        else if (*fieldIt == "writeEndAt")
            field = 1;
        else
            throw std::runtime_error("unknown meta write-time field.");
        uint32_t mode = 0;
        const auto modeIt = message.find("mode");
        if (modeIt == message.end() || !modeIt->is_string())
            throw std::runtime_error("invalid meta write-time mode.");
        if (*modeIt == "now")
            mode = 0;
        else if (*modeIt == "manual")
            mode = 1;
        else
            throw std::runtime_error("unknown meta write-time mode.");
        std::optional<std::string> value;
        if (const auto valueIt = message.find("value"); valueIt != message.end() && !valueIt->is_null()) {
            if (!valueIt->is_string())
                throw std::runtime_error("invalid meta write-time value.");
            value = valueIt->get<std::string>();
        }
        if (m_observer)
            m_observer->onWriteTimeEdit(nodeId, field, mode, value);
        return;
    }
    if (!m_observer)
        return;
    if (type == "meta:hover")
        m_observer->onMetaHover(nodeId);
    else if (type == "meta:hover-leave")
        m_observer->onMetaHoverLeave(nodeId);
    else if (type == "meta:click")
        m_observer->onMetaClick(nodeId);
    else
        m_observer->onEditWorkSettings(nodeId);
}

void KolvaMetaView::_ready()
{
    s_debugOutput("\nMETA VIEW READY!!\n");
    const KolvaThemePalette* palette = m_app->currentThemePalette();
    applyTheme(palette ? palette->color(30) : 0xFCF8EF);
    postFont();
    if (webView())
        webView()->show();
    reportReady();
    if (m_pendingNode) {
        const KolvaMetaNodeInfo info = *m_pendingNode;
        showNode(info);
    }
}
