// The native side of the manuscript output page, a tool page of the side pane: it works out
// the output target of a node (a ManuscriptsRoot or ManuscriptsFolder, or one Manuscript)
// and the targets the page may offer, checks the page's run request into a
// PendingOutputRequest, has the open editors save first, runs the output job on a worker
// and reports its end. It opens only the file it wrote last and that file's folder.
//
// Page protocol (JSON texts with a "type", except the plain "ready"):
//   page -> view: "ready", "manuscript-output:run" {rootNodeIndex, targetNodeIndex, format,
//     options}, "manuscript-output:open-file" {filePath}, "manuscript-output:open-folder"
//     {folderPath}, "menu:request" / "menu:action" (ignored), "web-error" (traced)
//   view -> page: "manuscript-output:context", "manuscript-output:empty" {message},
//     "manuscript-output:error" {message}, "manuscript-output:complete" {message, path,
//     filePath, folderPath}, "ui:font" {fontFamily, fixedFontFamily}, "ui:theme" {themeKind}
//
// Run states:
//   idle -> (run accepted) saving (m_pendingSaveCount > 0: editors still to answer)
//        -> running (m_workerThread held) -> (done or failed message: thread joined) -> idle
//   A refused save answer goes back to idle. While saving or running a new run is refused.
//
// Threads: UI thread only; the worker reaches the view only by its two posted messages.
#pragma once

#include "views/manuscript/KolvaSideToolViewBase.h"

#include "io/KolvaManuscriptOutputJob.h"
#include "model/outline/KolvaOutlineNode.h"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

struct KolvaSaveIfDirtyResult;

// The payload of WM_KOLVA_MANUSCRIPT_OUTPUT_DONE: the written file.
struct KolvaManuscriptOutputDone {
    std::filesystem::path filePath;
};

class KolvaManuscriptOutputView : public KolvaSideToolViewBase {
    Q_OBJECT

public:
    using PendingOutputRequest = KolvaManuscriptOutputRequest;

    static std::unique_ptr<KolvaManuscriptOutputView> createInstance(KolvaApp* app, QWidget* parent);

    intptr_t handleMessage(uint32_t message, uintptr_t wParam, KolvaMessageParam& lParam) override;

    // The side pane shows the page for a node and a format ("odt" or "epub").
    void showContext(uint32_t nodeIndex, const std::string& format);
    void postContext();
    // "manuscript-output:context" for the node. Raises "保管庫が開かれていません。",
    // "原稿出力対象のノードが見つかりません。", "原稿出力対象の原稿ルートが見つかりません。".
    nlohmann::json buildContextPayload(uint32_t nodeIndex);
    // Waits for a running job and forgets the pending request: the vault is closing and the
    // job must not outlive its session.
    void waitForJob() override;

    uint32_t rootNodeIndex() const { return m_rootNodeIndex; }
    uint32_t targetNodeIndex() const { return m_targetNodeIndex; }
    const std::string& format() const { return m_format; }
    const PendingOutputRequest& pendingRequest() const { return m_pendingRequest; }
    uint64_t pendingSaveCount() const { return m_pendingSaveCount; }
    bool isBusy() const { return static_cast<bool>(m_workerThread) || m_pendingSaveCount > 0; }

protected:
    KolvaManuscriptOutputView(KolvaApp* app, QWidget* parent);
    void onPageReady() override;

private:
    void onRunRequest(const nlohmann::json& message);
    void openOutputFile(const nlohmann::json& message);
    void openOutputFolder(const nlohmann::json& message);
    void onSaveIfDirtyResult(const KolvaSaveIfDirtyResult* result);
    void onOutputComplete(KolvaMessageParam& lParam);
    void onOutputFailed(KolvaMessageParam& lParam);
    void _startManuscriptOutput();
    void _showErrorBox(const std::string& text);

    uint32_t m_rootNodeIndex = kNoNodeIndex;
    uint32_t m_targetNodeIndex = kNoNodeIndex;
    std::string m_format = "odt";
    uint64_t m_saveRequestId = 0;
    uint64_t m_pendingSaveCount = 0;
    PendingOutputRequest m_pendingRequest;
    // The last file this view wrote and its folder: the only paths it opens.
    std::filesystem::path m_lastOutputFile;
    std::filesystem::path m_lastOutputFolder;
};
