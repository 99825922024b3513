// The side pane's vertical-writing preview: a web view over the preview page, showing the
// main pane's node typeset vertically. It shows either the node's stored document or,
// while the user types in the main editor, that editor page's live text (the snapshot the
// main editor view hands over). Failures never become dialogs: the page shows an empty
// state and the details go to the debugger output.
//
// Page protocol (JSON both ways except the page's plain "ready"):
//   view -> page: {"type":"vertical-preview:update","title","body","charCount","currentLine"},
//     {"type":"vertical-preview:empty","message"}, {"type":"vertical-preview:font",
//     "fontFamily","fontSizePx"}, {"type":"ui:theme","themeKind"}
//   page -> view: "ready"; {"type":"menu:request"|"menu:action"} (ignored)
//
// Threads: UI thread only.
#pragma once

#include "webview/KolvaWebViewBase.h"

#include "model/outline/KolvaOutlineNode.h"

#include <cstdint>
#include <memory>
#include <string>

class KolvaVerticalPreviewView : public KolvaWebViewBase {
    Q_OBJECT

public:
    static std::unique_ptr<KolvaVerticalPreviewView> createInstance(KolvaApp* app, QWidget* parent);
    ~KolvaVerticalPreviewView() override;

    // Shows the node's stored document with the line highlighted (0 counts as 1); no node
    // shows "ノードが選択されていません。".
    void showNode(uint32_t nodeIndex, uint32_t currentLine);
    // Shows a live text of the node (the main editor page's snapshot).
    void showText(uint32_t nodeIndex, const std::string& title, const std::string& body, uint64_t charCount,
                  uint32_t currentLine);
    void postEmpty(const std::string& message);
    // Posts the preview font when a family is set.
    void postFont();
    // Posts a built update; it must be an object whose "body", when present, is a string.
    void postUpdate(const nlohmann::json& payload);
    // The update of the node's stored document. Raises "保管庫が開かれていません。" without a
    // vault, "選択ノードが見つかりません。" for a node that is not alive.
    nlohmann::json buildUpdateFromDocument(uint32_t nodeIndex, uint32_t currentLine) const;

    uint32_t nodeIndex() const { return m_nodeIndex; }
    uint32_t currentLine() const { return m_currentLine; }

    // The preview's CSS font-family list and size, set by the frame before postFont.
    std::string m_fontFamily;
    uint32_t m_fontSizePx = 18;

protected:
    // pageName: the page folder in the resources ("vertical-preview"; tests may give another).
    KolvaVerticalPreviewView(KolvaApp* app, QWidget* parent, std::string pageName);

private:
    void _onReady();
    void _post(const nlohmann::json& payload);
    void _remember(uint32_t nodeIndex, uint32_t currentLine);

    uint32_t m_nodeIndex = kNoNodeIndex;
    uint32_t m_currentLine = 1;
};
