// The sidebar's import and export jobs: starters (an import first lets the editors save and
// the form pages store what was typed: the application's save gate), the worker functions with
// their progress sinks, the forwarding of progress into the job's own modal, and the end handling.
#include "views/sidebar/KolvaSidebarView.h"

#include "KolvaApp.h"
#include "KolvaJobProgress.h"
#include "KolvaMainFrame.h"
#include "KolvaWindowMessages.h"
#include "core/KolvaFailureCause.h"
#include "io/export/KolvaMarkdownExporter.h"
#include "io/import/KolvaMarkdownImporter.h"
#include "io/import/KolvaNarouTextImporter.h"
#include "io/import/KolvaSepImporter.h"
#include "platform/KolvaDebugOutput.h"
#include "platform/KolvaKeepAwake.h"
#include "store/session/KolvaWorkspaceSession.h"
#include "webview/KolvaModalView.h"

#include <QPointer>

#include <chrono>
#include <cstdio>
#include <stdexcept>

namespace {

constexpr const char* kNoVault = "保管庫が開かれていません。";

} // namespace

bool KolvaSidebarView::isImportRunning() const
{
    return m_importRunning;
}

bool KolvaSidebarView::isExportRunning() const
{
    return m_exportRunning;
}

// Joins the import thread without any cancel signal, so it waits until the importer finishes on
// its own. Only then does it signal the export cancel flag, which the Markdown exporter receives
// through its options, and join the export thread. The flag stays set even when no export ran;
// _startMarkdownExport resets it before the next export.
void KolvaSidebarView::waitForJobs()
{
    if (m_importThread)
        m_importThread.join();
    // A backup archiver still running is stopped: the sync then fails and changes nothing.
    m_exportCancel.set();
    if (m_exportThread)
        m_exportThread.join();
}

// A job counts as running until its end message was handled, not merely until its thread
// returned: a new job started in between would have its busy flag cleared, its window
// closed and its thread waited for by the older job's end.
void KolvaSidebarView::_ensureNoImportRunning()
{
    // Throws while an end message is still pending. Otherwise it joins any thread still left in
    // the member, so the member can take a new one.
    if (m_importRunning)
        throw std::runtime_error("インポート処理を実行中です。");
    if (m_importThread)
        m_importThread.join();
}

void KolvaSidebarView::_ensureNoExportRunning()
{
    if (m_exportRunning)
        throw std::runtime_error("エクスポート処理を実行中です。");
    if (m_exportThread)
        m_exportThread.join();
}

// ---- imports ----

void KolvaSidebarView::_startImport(const char* title, const char* text, const char* timingFormat,
                                    uint64_t givenToken, std::function<void(KolvaWorkspaceSession*, IProgress*)> importer)
{
    // This is checked here as well as in _runImport, so a refusal comes before the editors are
    // asked to save. _runImport checks again because the job runs later, after the save.
    _ensureNoImportRunning();
    if (!_session())
        throw std::runtime_error(kNoVault);
    // The import holds the vault until it ends: what the editors and the form pages hold is
    // stored first, so that nothing typed waits behind it (a quit meanwhile has nothing left to
    // store). The answer of the dialog that asked (options, a confirmation that became the
    // progress window) travels with the start.
    QPointer<KolvaSidebarView> self(this);
    // The QPointer empties if the sidebar is destroyed before the application runs the job; the
    // job then does nothing.
    m_app->runJobAfterEditorsSaved(
        [self, title, text, timingFormat, givenToken, importer] {
            if (self)
                self->_runImport(title, text, timingFormat, givenToken, importer);
        },
        givenToken);
}

// Steps run in this order: the running check, the busy flag, the progress token, the thread, then
// the running flag. A failure at any step undoes the steps already taken, so a refused start
// leaves the session not busy and no progress window open.
void KolvaSidebarView::_runImport(const char* title, const char* text, const char* timingFormat, uint64_t givenToken,
                                  std::function<void(KolvaWorkspaceSession*, IProgress*)> importer)
{
    _ensureNoImportRunning();
    KolvaWorkspaceSession* session = _session();
    if (!session)
        throw std::runtime_error(kNoVault);
    // Notices pile up while the importer works and go out once at the end.
    session->setBusy(true);
    // A nonzero token is a dialog window that already became the progress window, as in the OPML
    // path. Zero opens a new modal here.
    uint64_t token = givenToken;
    try {
        if (token == 0)
            token = m_app->beginProgressModal(title, text, handle());
    } catch (...) {
        // Opening the modal failed, so the busy flag set just above is cleared before rethrowing.
        session->setBusy(false);
        throw;
    }
    m_importProgressToken = token;
    // The worker gets only the window handle to post to, the session pointer, the importer and its
    // own copy of the timing format; it never touches this view.
    const KolvaWindowHandle strip = handle();
    const std::string timing = timingFormat;
    m_importThread = KolvaApp::startThread([strip, session, importer = std::move(importer), timing] {
        KolvaKeepAwake awake;
        try {
            // Progress goes to the window as the import message ids; _forwardProgress and
            // _forwardProgressText pass it on to the modal.
            KolvaJobProgress progress(strip, WM_KOLVA_IMPORT_PROGRESS, WM_KOLVA_IMPORT_PROGRESS_TEXT);
            const auto start = std::chrono::steady_clock::now();
            importer(session, &progress);
            // The elapsed time is in milliseconds and goes into the caller's format. For example,
            // 1234.5 ms with "インポート時間：%.3f\n" prints "インポート時間：1234.500". snprintf cuts the line at
            // 128 bytes.
            const double ms =
                std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
            char line[128];
            std::snprintf(line, sizeof line, timing.c_str(), ms);
            s_debugOutput(line);
            // The done message is the last post; _finishImport's join waits only for the lambda to
            // return.
            KolvaWindowBase::s_postMessage(strip, WM_KOLVA_IMPORT_DONE);
        } catch (const std::exception& e) {
            // Only std::exception is caught. The failure text combines the fixed prefix with the
            // exception, and _onImportFailed shows it.
            KolvaWindowBase::s_postMessage(strip, WM_KOLVA_IMPORT_FAILED, 0,
                                           KolvaMessageParam::make<std::string>(s_failureText("インポート処理に失敗しました。", e)));
        }
    });
    // An empty thread handle means the start failed. The busy flag, the modal and the token are
    // undone, including a token that came from the dialog.
    if (!m_importThread) {
        session->setBusy(false);
        m_app->endProgressModal(token);
        m_importProgressToken = 0;
        throw std::runtime_error("インポート処理の開始に失敗しました。");
    }
    // This is set only once the thread exists, so a failed start never blocks the next one.
    m_importRunning = true;
}

void KolvaSidebarView::_startSepImport(const std::filesystem::path& folder)
{
    // Token 0: _runImport opens its own progress window.
    _startImport("StoryEditor インポート", "SEPファイルを読み込んでいます。", "インポート時間：%.3f\n", 0,
                 [folder](KolvaWorkspaceSession* session, IProgress* progress) {
                     KolvaSepImporter::importFolder(session, folder, progress);
                 });
}

void KolvaSidebarView::_startNarouTextImport(const std::filesystem::path& folder)
{
    _startImport("小説家になろう形式インポート", "小説家になろう形式のテキストファイルを読み込んでいます。",
                 "小説家になろう形式インポート時間：%.3f\n", 0,
                 [folder](KolvaWorkspaceSession* session, IProgress* progress) {
                     KolvaNarouTextImporter::importFolder(session, folder, progress);
                 });
}

void KolvaSidebarView::_startMarkdownImport(const std::filesystem::path& folder,
                                            const KolvaMarkdownImportOptions& options)
{
    _startImport("Markdownインポート", "Markdownフォルダを読み込んでいます。", "Markdownインポート時間：%.3f\n", 0,
                 [folder, options](KolvaWorkspaceSession* session, IProgress* progress) {
                     KolvaMarkdownImporter::importFolder(session, folder, options, progress);
                 });
}

// This is the only starter that may receive a token from the confirm dialog, which then serves as
// the progress window.
void KolvaSidebarView::_startOpmlImport(const std::filesystem::path& file, uint64_t progressToken)
{
    _startImport("Scrivener OPMLインポート", "OPMLファイルを読み込んでいます。", "OPMLインポート時間：%.3f\n",
                 progressToken, [file](KolvaWorkspaceSession* session, IProgress* progress) {
                     KolvaOpmlImporter::importFile(session, file, progress);
                 });
}

// The byte count is divided by 1024 three times. For example, 1610612736 gives "1.50 GB".
std::string KolvaSidebarView::s_formatGigabytes(uint64_t bytes)
{
    char text[64];
    std::snprintf(text, sizeof text, "%.2f GB", static_cast<double>(bytes) / 1024.0 / 1024.0 / 1024.0);
    return text;
}

// Level 2 and above is severe: the dialog adds the required-size row and a danger button. Level 1
// gets the milder text. Level 0 never reaches here, because _checkOpmlImport starts the import
// directly.
KolvaConfirmDialogRequest KolvaSidebarView::confirmOpmlImportStorage(const KolvaOpmlImportStorageEstimate& estimate)
{
    const bool severe = estimate.level >= 2;
    KolvaConfirmDialogRequest request;
    request.confirmKind = "opml-import-storage";
    request.title = "OPMLインポートの空き容量警告";
    request.message =
        severe ? "OPMLインポート先の空き容量がかなり不足している可能性があります。\n\n"
                 "インポートに失敗するおそれが高く、インポートの中止を強くおすすめします。"
               : "OPMLインポート先の空き容量が不足する可能性があります。\n\n"
                 "本文を含むOPMLでは、本文検索用データでサイズが大きく膨らみます。本文をほとんど含まないOPMLなら成功する可能性があります。";
    request.details = {{"OPMLファイル", s_formatGigabytes(estimate.opmlFileBytes)},
                       {"空き容量", s_formatGigabytes(estimate.freeBytes)}};
    // The rows run in the order file size, free space, required space (severe only), then
    // recommended space.
    if (severe)
        request.details.push_back({"必要な空き容量の目安", s_formatGigabytes(estimate.requiredBytes)});
    request.details.push_back({"推奨空き容量の目安", s_formatGigabytes(estimate.recommendedBytes)});
    request.primaryButtonLabel = "それでも続行";
    request.secondaryButtonLabel = "キャンセル";
    request.progressTitle = "Scrivener OPMLインポート";
    request.progressText = "OPMLファイルを読み込んでいます。";
    request.danger = severe;
    // The dialog turns into the progress window when confirmed, and its token comes back in the
    // answer that _onOpmlImportConfirmed handles.
    request.continueWithProgress = true;
    return request;
}

void KolvaSidebarView::_checkOpmlImport(const std::filesystem::path& file)
{
    _ensureNoImportRunning();
    KolvaWorkspaceSession* session = _session();
    if (!session)
        throw std::runtime_error(kNoVault);
    const KolvaOpmlImportStorageEstimate estimate =
        KolvaOpmlImporter::estimateImportStorage(session, file, m_opmlFreeSpace);
    // Level 0 needs no warning and starts at once. Any other level parks the file until the dialog
    // answers.
    if (estimate.level == 0) {
        _startOpmlImport(file, 0);
        return;
    }
    // Only one file can be pending. A second check made before the answer replaces it.
    m_pendingOpmlImportFile = file;
    m_app->showConfirmDialog(confirmOpmlImportStorage(estimate), handle());
}

void KolvaSidebarView::_onOpmlImportConfirmed(KolvaMessageParam& lParam)
{
    const auto* answer = lParam.payload<KolvaConfirmDialogAnswer>();
    // Answers of other confirm kinds are left alone, and the pending file stays parked.
    if (!answer || answer->confirmKind != "opml-import-storage")
        return;
    const uint64_t token = answer->token;
    // The file is moved out and then cleared, because a moved-from path is not guaranteed to be
    // empty. The pending member is empty whatever happens next.
    const std::filesystem::path file = std::move(m_pendingOpmlImportFile);
    m_pendingOpmlImportFile.clear();
    try {
        if (file.empty())
            throw std::runtime_error("OPMLインポート対象ファイルが見つかりません。");
        // The warning has turned into the progress window: the job reports there.
        _startOpmlImport(file, token);
    } catch (...) {
        // The job did not start, so nothing else will end the window the dialog turned into.
        if (token != 0)
            m_app->endProgressModal(token);
        throw;
    }
}

void KolvaSidebarView::_onMarkdownImportOptions(KolvaMessageParam& lParam)
{
    const auto* answer = lParam.payload<KolvaMarkdownImportOptionsAnswer>();
    // The pending folder is taken and cleared before the answer is checked. An answer without an
    // options payload still drops the folder.
    const std::filesystem::path folder = std::move(m_pendingMarkdownImportFolder);
    m_pendingMarkdownImportFolder.clear();
    if (!answer)
        return;
    if (folder.empty())
        throw std::runtime_error("Markdownインポート対象フォルダーが見つかりません。");
    _startMarkdownImport(folder, answer->options);
}

void KolvaSidebarView::_forwardProgress(uint64_t token, KolvaMessageParam& lParam)
{
    const auto* update = lParam.payload<KolvaProgressUpdate>();
    // An update carrying a token that is no longer current is dropped, for example one that
    // arrives after its window was ended. So is one arriving when no modal view exists.
    if (!update || !_isCurrentToken(token))
        return;
    if (KolvaModalView* modal = m_app->mainFrame()->modalView())
        modal->setProgress(token, update->current, update->maximum);
}

void KolvaSidebarView::_forwardProgressText(uint64_t token, KolvaMessageParam& lParam)
{
    const auto* text = lParam.payload<std::string>();
    if (!text || !_isCurrentToken(token))
        return;
    if (KolvaModalView* modal = m_app->mainFrame()->modalView())
        modal->setProgressDescription(token, *text);
}

// This runs on both the done and the failed import messages. It joins, clears the running flag,
// lifts the busy flag if a session is still open, and ends the window only if its token is still
// current.
void KolvaSidebarView::_finishImport()
{
    // The job posts its end as its last step; the wait is short.
    if (m_importThread)
        m_importThread.join();
    m_importRunning = false;
    if (KolvaWorkspaceSession* session = _session())
        session->setBusy(false);
    if (_isCurrentToken(m_importProgressToken))
        m_app->endProgressModal(m_importProgressToken);
    m_importProgressToken = 0;
}

void KolvaSidebarView::_onImportFailed(KolvaMessageParam& lParam)
{
    _finishImport();
    const auto* text = lParam.payload<std::string>();
    // An empty or missing failure text falls back to the generic message.
    _showError(text && !text->empty() ? *text : std::string("インポート処理に失敗しました。"));
}

// ---- exports ----

void KolvaSidebarView::_startExport(const char* title, const char* text, uint32_t doneMessage, uint32_t failedMessage,
                                    std::function<std::filesystem::path(KolvaWorkspaceSession*, IProgress*)> exporter)
{
    _ensureNoExportRunning();
    KolvaWorkspaceSession* session = _session();
    if (!session)
        throw std::runtime_error(kNoVault);
    // Nothing has been set yet, so a throw here leaves nothing to undo.
    const uint64_t token = m_app->beginProgressModal(title, text, handle());
    m_exportProgressToken = token;
    const KolvaWindowHandle strip = handle();
    // No busy flag: the exporter reads one snapshot of the outline, so editing goes on.
    m_exportThread = KolvaApp::startThread([strip, session, exporter = std::move(exporter), doneMessage, failedMessage] {
        KolvaKeepAwake awake;
        try {
            KolvaJobProgress progress(strip, WM_KOLVA_EXPORT_PROGRESS, WM_KOLVA_EXPORT_PROGRESS_TEXT);
            const std::filesystem::path result = exporter(session, &progress);
            // The result path travels as text, and _finishExport appends it to the done message.
            KolvaWindowBase::s_postMessage(strip, doneMessage, 0, KolvaMessageParam::make<std::string>(result.string()));
        } catch (const std::exception& e) {
            KolvaWindowBase::s_postMessage(strip, failedMessage, 0, KolvaMessageParam::make<std::string>(s_failureText("エクスポート処理に失敗しました。", e)));
        }
    });
    // The thread failed to start, so the window and the token are undone. No busy flag was set for
    // exports.
    if (!m_exportThread) {
        m_app->endProgressModal(token);
        m_exportProgressToken = 0;
        throw std::runtime_error("エクスポート処理の開始に失敗しました。");
    }
    m_exportRunning = true;
}

void KolvaSidebarView::_startMarkdownExport(const std::vector<uint32_t>& nodes, const std::filesystem::path& folder,
                                            const KolvaMarkdownExportOptions& options)
{
    // The copy of the options points at the member flag. The flag is reset first, so a cancel left
    // over from an earlier waitForJobs does not stop this export at once.
    KolvaMarkdownExportOptions cancellable = options;
    m_exportCancel.reset();
    cancellable.cancel = &m_exportCancel;
    _startExport("Markdownエクスポート", "Markdownファイルを書き出しています。", WM_KOLVA_MARKDOWN_EXPORT_DONE,
                 WM_KOLVA_MARKDOWN_EXPORT_FAILED,
                 [nodes, folder, options = std::move(cancellable)](KolvaWorkspaceSession* session, IProgress* progress) {
                     return KolvaMarkdownExporter::exportNodes(session, nodes, folder, options, progress);
                 });
}

void KolvaSidebarView::_startOpmlExport(const std::vector<uint32_t>& nodes, const std::filesystem::path& file,
                                        const KolvaOpmlExportOptions& options)
{
    _startExport("Scrivener OPMLエクスポート", "OPMLファイルを書き出しています。", WM_KOLVA_OPML_EXPORT_DONE,
                 WM_KOLVA_OPML_EXPORT_FAILED,
                 [nodes, file, options](KolvaWorkspaceSession* session, IProgress* progress) {
                     return KolvaOpmlExporter::exportNodes(session, nodes, file, options, progress);
                 });
}

// On success, doneText gets the result text after a blank line: doneText "完了" and text "/out" show
// "完了\n\n/out". On failure, only the error is shown.
void KolvaSidebarView::_finishExport(const char* doneText, bool succeeded, KolvaMessageParam& lParam)
{
    if (m_exportThread)
        m_exportThread.join();
    m_exportRunning = false;
    if (_isCurrentToken(m_exportProgressToken))
        m_app->endProgressModal(m_exportProgressToken);
    m_exportProgressToken = 0;
    // The payload is read after the join and after the window has ended.
    const auto* text = lParam.payload<std::string>();
    if (!succeeded) {
        _showError(text && !text->empty() ? *text : std::string("エクスポート処理に失敗しました。"));
        return;
    }
    std::string message = doneText;
    if (text && !text->empty())
        message += "\n\n" + *text;
    m_app->messageBox(message, KolvaMessageBoxStyle::Information);
}
