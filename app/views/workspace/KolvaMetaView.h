// The metadata panel of a pane: a small web view between the title strip and the editor
// that shows the current node's dates, writing period and relations. The user stamps or
// corrects the writing period on it, points at a related node to mark it in the tree,
// clicks one to select it, and opens a work's settings. The pane feeds it the node's
// record (KolvaMetaNodeInfo) and fonts, lays it out at the height the page reports, and
// carries out what the page asks through IKolvaMetaViewObserver.
//
// Page protocol (JSON object texts with a string "type"):
//   view -> page: "ui:theme" {themeKind}, "ui:font" {fontFamily, fixedFontFamily},
//     "meta:node" {nodeId, requiresWriteMeta, actions {editWorkSettings}, dates {createdAt,
//     updatedAt, writeBeginAt, writeEndAt: UTC text or null}, relations {linkToLabel,
//     linkFromLabel, linkTo: entry or null, linkFrom, relationTo, relationFrom: [entry]}}
//     with entry {nodeId, displayPath [text], currentPathIndex?}, "meta:error" {text}
//   page -> view: {"type":"ready"}, "meta:height" {height}, "meta:hover" / "meta:hover-leave"
//     / "meta:click" / "meta:edit-work-settings" {nodeId}, "meta:write-time" {nodeId,
//     field "writeBeginAt"|"writeEndAt", mode "now"|"manual", value?}, "meta:error",
//     "web-error", "web-unhandledrejection" (only logged)
//
// Threads: UI thread only.
#pragma once

#include "views/workspace/KolvaMetaNodeInfo.h"
#include "webview/KolvaWebViewBase.h"

#include "platform/KolvaGuid.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

class IKolvaMetaViewObserver;

// The identifier as lower-case text without braces (the form every page uses).
std::string s_uuidToU8String(const GUID& guid);

class KolvaMetaView : public KolvaWebViewBase {
    Q_OBJECT

public:
    static constexpr int32_t kMinHeight = 48;
    static constexpr int32_t kMaxHeight = 600;
    static constexpr int32_t kInitialHeight = 100;

    // surface: "main" or "side", which keeps the two panes' pages on origins of their own.
    static std::unique_ptr<KolvaMetaView> createInstance(KolvaApp* app, QWidget* parent,
                                                         IKolvaMetaViewObserver* observer, const std::string& surface);
    ~KolvaMetaView() override;

    // Shows the record. It is kept and shown again on every "ready" (a page not ready yet,
    // or loaded again).
    // Throws when the post fails.
    void showNode(const KolvaMetaNodeInfo& info);
    // Posts "ui:font" when the page exists and both families are set.
    void postFont();
    // The "meta:node" message of a record.
    static nlohmann::json s_nodeMessage(const KolvaMetaNodeInfo& info);

    // The height the page last reported, within 48..600 (100 until it reports).
    int32_t metaHeight() const { return m_height; }

    std::string m_fontFamily;
    std::string m_fixedFontFamily;

protected:
    KolvaMetaView(KolvaApp* app, QWidget* parent, IKolvaMetaViewObserver* observer, const std::string& surface,
                  std::string pageName);

private:
    void _ready();
    void _onHeight(const nlohmann::json& message);
    void _onWriteTime(const nlohmann::json& message);
    // A handler that reads the message's node and hands it to the observer's member.
    MessageTable::Handler _nodeHandler(void (IKolvaMetaViewObserver::*member)(const GUID&));

    IKolvaMetaViewObserver* m_observer = nullptr;
    int32_t m_height = kInitialHeight;
    std::optional<KolvaMetaNodeInfo> m_node;
};
