// The requests callers hand to the modal view and the answers it posts back to the
// window that asked (as the heap payloads of the modal reply messages, freed by the
// receiver or, when the post fails, by the sender).
#pragma once

#include "io/import/KolvaMarkdownImporter.h"
#include "model/records/KolvaNodeAttributeRecords.h"
#include "store/rules/KolvaAgentMemory.h"

#include <cstdint>
#include <string>
#include <vector>

inline constexpr uint32_t KOLVA_NO_NODE = 0xFFFFFFFFu;

// The confirm dialog's question. Texts are UTF-8.
struct KolvaConfirmDialogRequest {
    struct Detail {
        std::string label;
        std::string value;
    };

    std::string confirmKind; // the caller's name for the question, returned in the answer
    std::string title;
    std::string message;
    std::vector<Detail> details;
    std::string primaryButtonLabel;
    std::string secondaryButtonLabel;
    std::string progressTitle; // the progress window that follows a confirmation
    std::string progressText;
    bool danger = false;
    bool continueWithProgress = false;
};

// WM_KOLVA_MODAL_CONFIRM_SUBMIT and WM_KOLVA_MODAL_CONFIRM_CANCEL.
struct KolvaConfirmDialogAnswer {
    uint64_t token = 0;
    std::string confirmKind;
};

// What a copy of a revision takes along; the settings always go with it.
struct KolvaCloneNodeOptions {
    bool cloneManuscripts = true;
    bool cloneBinder = true;
    bool cloneSetting = true;
};

// WM_KOLVA_MODAL_CLONE_OPTIONS_SUBMIT: the revision to copy and the token of the progress
// window the receiver now owns.
struct KolvaCloneNodeRequest {
    uint32_t nodeIndex = KOLVA_NO_NODE;
    uint64_t progressToken = 0;
    KolvaCloneNodeOptions options;
};

// WM_KOLVA_MODAL_MARKDOWN_EXPORT_OPTIONS_SUBMIT.
struct KolvaMarkdownExportOptionsAnswer {
    uint64_t token = 0;
    bool createTimestampRoot = true;
    bool syncFolder = false;
    bool skipSyncBackup = false;
    bool usePreviousSyncTarget = false;
};


// WM_KOLVA_MODAL_MARKDOWN_IMPORT_OPTIONS_SUBMIT.
struct KolvaMarkdownImportOptionsAnswer {
    uint64_t token = 0;
    KolvaMarkdownImportOptions options;
};

// WM_KOLVA_MODAL_PUBLISHED_REVISION_SUBMIT: the revision chosen for a published manuscript
// (publishedRevisionIndex KOLVA_NO_NODE when one is being added).
struct KolvaPublishedRevisionAnswer {
    uint64_t token = 0;
    uint32_t publishedRootIndex = KOLVA_NO_NODE;
    uint32_t publishedRevisionIndex = KOLVA_NO_NODE;
    uint32_t revisionIndex = KOLVA_NO_NODE;
    uint32_t position = 0;
};

// WM_KOLVA_MODAL_EDITOR_SETTINGS_SUBMIT: the settings dialog's whole answer; the receiver
// stores it. Families are the user's choices; presets as the page names them.
struct KolvaEditorSettingsAnswer {
    uint64_t token = 0;
    std::string editorFontPreset;
    std::string verticalPreviewFontPreset;
    std::string uiFontPreset;
    std::string editorFontFamily;
    std::string fixedFontFamily;
    std::string verticalPreviewFontFamily;
    std::string uiFontFamily;
    uint32_t editorFontSizePx = 16;
    uint32_t verticalPreviewFontSizePx = 18;
    uint32_t themeKind = 0; // KolvaThemeKind
    std::string defaultAuthorName;
    std::string sceneChangeMarker = "＊＊＊＊";
    uint32_t softSceneChangeLines = 2;
    std::string postingSiteBrowserOpenMode = "external";
    std::string agentPersonalizationBody;
    std::vector<KolvaAgentMemory> agentMemoryUpserts;
    std::vector<std::string> agentMemoryApproveIds;
    std::vector<std::string> agentMemoryRejectIds;
};

// WM_KOLVA_MODAL_WORK_SETTINGS_SUBMIT: the work is named by its index; workNodeId stays zero.
struct KolvaWorkSettingsAnswer {
    uint64_t token = 0;
    uint32_t workNodeIndex = KOLVA_NO_NODE;
    KolvaWorkSettings settings;
};

// The current values the settings dialog opens with. Texts are UTF-8.
struct KolvaEditorSettingsValues {
    std::string editorFontPreset;
    std::string editorFontFamily;
    std::string fixedFontFamily;
    uint32_t editorFontSizePx = 16;
    std::string verticalPreviewFontPreset;
    std::string verticalPreviewFontFamily;
    uint32_t verticalPreviewFontSizePx = 18;
    std::string uiFontPreset;
    std::string uiFontFamily;
    std::string themeMode;
    std::string defaultAuthorName;
    std::string sceneChangeMarker;
    uint32_t softSceneChangeLines = 2;
    std::string postingSiteBrowserOpenMode;
};
