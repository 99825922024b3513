// The sidebar: the narrow tool strip at the left edge of the workspace with four painted
// buttons (image crop, import, export, settings, stacked from the bottom), their menus,
// and the state of what those menus start: the import and export jobs with their progress
// windows, the export preparation (editors saved first, options, destination) and the
// editor-settings answer, which it stores in one bulk before the views take it.
//
// Geometry, in logical pixels of the client area: each button is a W x W square (W the
// client width), the lowest 20 px above the bottom edge, 5 px between buttons. A point
// hits a button when left <= x < right and top <= y < bottom.
//
// Jobs: at most one import and one export at a time, each on a worker thread of its own
// (KolvaApp::startThread) that keeps the machine awake and reaches the strip only by
// posted messages. Imports hold the session's busy flag, so change notices go out once at
// the end; exports read one snapshot of the outline and hold no flag. A job's progress
// reaches its window only while the job's token is the frame's current modal token.
//
// Export preparation, per kind (Markdown, OPML):
//   idle --request--> saving (answers awaited) --all saved--> Markdown: options modal
//   --answer--> folder picker --> job;  OPML: save picker --> job;  any failure,
//   cancel or refused save --> idle. A kind that is not idle refuses a new request.
//
// UI thread only, apart from the job functions, which touch the session and post.
#pragma once

#include "KolvaWindowBase.h"
#include "io/export/KolvaMarkdownExportOptions.h"
#include "io/export/KolvaOpmlExporter.h"
#include "io/import/KolvaOpmlImporter.h"
#include "platform/KolvaDialogs.h"
#include "platform/KolvaManualResetEvent.h"
#include "platform/KolvaThreadHandle.h"
#include "store/maintenance/KolvaBackupCatalog.h"
#include "views/tree/KolvaTreeContextMenu.h"
#include "webview/KolvaModalRecords.h"

#include <QPixmap>
#include <QRectF>

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

class IProgress;
class KolvaWorkspaceSession;

enum class KolvaSidebarButton : uint32_t { None = 0, ImageCrop = 1, Import = 2, Export = 3, Settings = 4 };

enum class KolvaExportTarget : uint32_t { None = 0, CurrentNode = 1, Node = 2, WholeVault = 3 };

class KolvaSidebarView : public KolvaWindowBase {
    Q_OBJECT

public:
    static constexpr double kBottomMargin = 20;
    static constexpr double kButtonGap = 5;
    static constexpr double kHighlightInset = 3;
    static constexpr double kHighlightRadius = 6;
    static constexpr double kHighlightOpacity = 0.72;

    static std::unique_ptr<KolvaSidebarView> createInstance(KolvaApp* app, QWidget* parent);
    ~KolvaSidebarView() override;

    intptr_t handleMessage(uint32_t message, uintptr_t wParam, KolvaMessageParam& lParam) override;

    // Drops the icons and the highlight colour; the next paint makes them from the palette
    // then current (a theme change goes through here).
    void discardDeviceResources();
    bool hasDeviceResources() const { return m_resourcesMade; }

    // ---- Geometry (pure) ----
    static QRectF s_buttonRect(KolvaSidebarButton button, const QSizeF& client);
    // Tested in the order ImageCrop, Settings, Export, Import; None off every button.
    static KolvaSidebarButton s_hitTest(const QSizeF& client, const QPointF& point);
    static std::string s_tooltipText(KolvaSidebarButton button);
    // The icon's resource number in the light or the dark set.
    static uint32_t s_iconId(KolvaSidebarButton button, bool dark);

    // ---- Menus ----
    // Shows a menu model at the global point (the menu's bottom-left corner) and returns the
    // chosen id, 0 when dismissed. Tests replace it; null restores the QMenu.
    using MenuChooser = std::function<uint32_t(const std::vector<KolvaTreeMenuItem>&, const QPoint&)>;
    void setMenuChooser(MenuChooser chooser) { m_menuChooser = std::move(chooser); }
    static std::vector<KolvaTreeMenuItem> s_exportMenu();
    static std::vector<KolvaTreeMenuItem> s_importMenu();
    // "YYYY年MM月DD日 hh時mm分ss秒 作成 - " in local time, then the comment or "（コメントなし）".
    static std::string s_formatBackupMenuLabel(const KolvaBackupEntry& entry);
    static std::vector<KolvaFileFilter> s_opmlFileDialogFilter();
    // "%.2f GB" of the bytes.
    static std::string s_formatGigabytes(uint64_t bytes);
    // The free-space warning of an OPML import (an estimate of level 1 or 2).
    static KolvaConfirmDialogRequest confirmOpmlImportStorage(const KolvaOpmlImportStorageEstimate& estimate);

    // What the strip shows now (for tests and the paint).
    KolvaSidebarButton hoverButton() const { return m_hoverButton; }
    KolvaSidebarButton pressedButton() const { return m_pressedButton; }
    KolvaSidebarButton tooltipButton() const { return m_tooltipButton; }
    const std::string& tooltipText() const { return m_tooltipText; }

    // ---- Jobs ----
    bool isImportRunning() const;
    bool isExportRunning() const;
    uint64_t importProgressToken() const { return m_importProgressToken; }
    uint64_t exportProgressToken() const { return m_exportProgressToken; }
    // Waits for the running jobs (closing the vault, shut-down): a job holds the session.
    void waitForJobs();
    // The free space the OPML import check assumes instead of measuring (tests).
    void setOpmlImportFreeSpace(KolvaOpmlImporter::FreeSpaceOverride freeSpace) { m_opmlFreeSpace = freeSpace; }

    // ---- Export preparation ----
    // Saves the editors first, then asks for the options and destination. Raise
    // "エクスポート処理を実行中です。", "エクスポート準備中です。", "保管庫が開かれていません。".
    void requestMarkdownExport(KolvaExportTarget target, uint32_t nodeIndex);
    void requestOpmlExport(KolvaExportTarget target, uint32_t nodeIndex, bool withBody);
    KolvaExportTarget markdownExportTarget() const { return m_markdown.target; }
    KolvaExportTarget opmlExportTarget() const { return m_opml.target; }

    // ---- Editor settings ----
    // Validates the whole answer, stores it in one bulk, and only after the commit lets the
    // application and the views take the new fonts and theme. Raises the first refusal.
    void applyEditorSettings(const KolvaEditorSettingsAnswer& answer);

protected:
    void paintEvent(QPaintEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    explicit KolvaSidebarView(KolvaApp* app, QWidget* parent);

    // One preparation per export kind.
    struct ExportPreparation {
        KolvaExportTarget target = KolvaExportTarget::None;
        uint32_t nodeIndex = UINT32_MAX;
        uint64_t pendingSaves = 0;
        uint64_t requestId = 0;
        bool withBody = true;
        void reset()
        {
            target = KolvaExportTarget::None;
            nodeIndex = UINT32_MAX;
            pendingSaves = 0;
            withBody = true;
        }
    };
    // What a settings-menu id does; each backup item carries its own entry.
    struct SettingsAction {
        enum class Kind { Restore, Delete } kind;
        KolvaBackupEntry entry;
    };

    bool _makeDeviceResources();
    void _setHover(KolvaSidebarButton button, bool repaintNow);
    void _showTooltip(KolvaSidebarButton button);
    void _hideTooltip();
    void _updateHover();
    uint32_t _chooseFromMenu(const std::vector<KolvaTreeMenuItem>& items, KolvaSidebarButton button);
    // The click's common frame: pressed highlight, menu or modal, command; failures shown.
    void _click(KolvaSidebarButton button);
    void _runSettingsMenu();
    void _runExportMenu();
    void _runImportMenu();
    std::vector<KolvaTreeMenuItem> _buildSettingsMenu(std::map<uint32_t, SettingsAction>& actions);
    void _showError(const std::string& text);
    KolvaWorkspaceSession* _session() const;
    bool _isCurrentToken(uint64_t token) const;

    // Jobs (KolvaSidebarViewJobs.cpp).
    void _ensureNoImportRunning();
    void _ensureNoExportRunning();
    // Starts an import once the editors have saved (the application's save gate); a given
    // progress window is ended when the start is refused or fails.
    void _startImport(const char* title, const char* text, const char* timingFormat, uint64_t givenToken,
                      std::function<void(KolvaWorkspaceSession*, IProgress*)> importer);
    void _runImport(const char* title, const char* text, const char* timingFormat, uint64_t givenToken,
                    std::function<void(KolvaWorkspaceSession*, IProgress*)> importer);
    void _startSepImport(const std::filesystem::path& folder);
    void _startNarouTextImport(const std::filesystem::path& folder);
    void _startMarkdownImport(const std::filesystem::path& folder, const KolvaMarkdownImportOptions& options);
    void _startOpmlImport(const std::filesystem::path& file, uint64_t progressToken);
    void _startExport(const char* title, const char* text, uint32_t doneMessage, uint32_t failedMessage,
                      std::function<std::filesystem::path(KolvaWorkspaceSession*, IProgress*)> exporter);
    void _startMarkdownExport(const std::vector<uint32_t>& nodes, const std::filesystem::path& folder,
                              const KolvaMarkdownExportOptions& options);
    void _startOpmlExport(const std::vector<uint32_t>& nodes, const std::filesystem::path& file,
                          const KolvaOpmlExportOptions& options);
    void _checkOpmlImport(const std::filesystem::path& file);
    void _forwardProgress(uint64_t token, KolvaMessageParam& lParam);
    void _forwardProgressText(uint64_t token, KolvaMessageParam& lParam);
    void _finishImport();
    void _onImportFailed(KolvaMessageParam& lParam);
    void _finishExport(const char* doneText, bool succeeded, KolvaMessageParam& lParam);
    void _onMarkdownImportOptions(KolvaMessageParam& lParam);
    void _onOpmlImportConfirmed(KolvaMessageParam& lParam);

    // Export preparation (KolvaSidebarViewExport.cpp).
    void _requestExport(ExportPreparation& kind, KolvaExportTarget target, uint32_t nodeIndex, bool withBody);
    void _continueExport(ExportPreparation& kind);
    void _onSaveIfDirtyResult(KolvaMessageParam& lParam);
    void _openMarkdownExportOptions();
    void _onMarkdownExportOptions(KolvaMessageParam& lParam);
    void _prepareOpmlExport();
    std::filesystem::path _defaultExportFolder() const;
    std::vector<uint32_t> _exportNodes(KolvaExportTarget target, uint32_t nodeIndex) const;

    // Device resources: the icons of the current palette's set and the highlight colour.
    bool m_resourcesMade = false;
    std::array<QPixmap, 4> m_icons; // ImageCrop, Import, Export, Settings
    QColor m_highlight;
    QColor m_background;

    KolvaSidebarButton m_hoverButton = KolvaSidebarButton::None;
    KolvaSidebarButton m_pressedButton = KolvaSidebarButton::None;
    KolvaSidebarButton m_tooltipButton = KolvaSidebarButton::None;
    std::string m_tooltipText;
    MenuChooser m_menuChooser;

    KolvaThreadHandle m_importThread;
    KolvaThreadHandle m_exportThread;
    // Stops a Markdown export's backup archiver when the view waits for its jobs at close.
    KolvaManualResetEvent m_exportCancel;
    bool m_importRunning = false;
    bool m_exportRunning = false;
    uint64_t m_importProgressToken = 0;
    uint64_t m_exportProgressToken = 0;
    std::filesystem::path m_pendingMarkdownImportFolder;
    std::filesystem::path m_pendingOpmlImportFile;
    KolvaOpmlImporter::FreeSpaceOverride m_opmlFreeSpace;

    ExportPreparation m_markdown;
    ExportPreparation m_opml;
    uint64_t m_saveRequestCounter = 0;
};
