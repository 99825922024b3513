// The requests callers hand to the modal view and the answers it posts back to the
// window that asked (as the heap payloads of the modal reply messages, freed by the
// receiver or, when the post fails, by the sender).
#pragma once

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

// Front-matter handling of the Markdown folder import.
struct KolvaMarkdownImportOptions {
    std::string writeBeginAtFrontMatterKey;
    std::string writeEndAtFrontMatterKey;
    bool removeFrontMatter = false;
};

// WM_KOLVA_MODAL_MARKDOWN_IMPORT_OPTIONS_SUBMIT.
struct KolvaMarkdownImportOptionsAnswer {
    uint64_t token = 0;
    KolvaMarkdownImportOptions options;
};
