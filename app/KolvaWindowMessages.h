// The private window messages: the one table of numbers by which workers, page views and
// child windows reach the UI thread's windows, and the few standard messages the windows
// post to each other. Payload records shared by many senders live here too.
//
// Conventions: a payload travels in lParam as a KolvaMessageParam that owns one heap
// object; the receiver may take it, and whatever is not taken is freed with the message,
// also when the message is never delivered. wParam carries small values only.
#pragma once

#include <cstdint>
#include <string>

inline constexpr uint32_t WM_APP = 0x8000;

// Standard messages the frame and its caption exchange (same numbers as the desktop API
// the program was first written for, so traces read alike).
inline constexpr uint32_t WM_COMMAND = 0x0111;
inline constexpr uint32_t WM_SYSCOMMAND = 0x0112;
// The mouse's side buttons (wParam's high word: 1 back, 2 forward) and the browser
// back/forward commands (lParam: 1 back, 2 forward) that pages pass on to their pane.
inline constexpr uint32_t WM_XBUTTONUP = 0x020C;
inline constexpr uint32_t WM_APPCOMMAND = 0x0319;
// WM_APPCOMMAND's lParam: the command in the low word, the device that gave it in the high word.
inline constexpr intptr_t APPCOMMAND_BROWSER_BACKWARD = 1;
inline constexpr intptr_t APPCOMMAND_BROWSER_FORWARD = 2;
inline constexpr intptr_t FAPPCOMMAND_MOUSE = 0x8000;

// System commands carried in WM_SYSCOMMAND's wParam (low four bits are masked off).
inline constexpr uintptr_t SC_MINIMIZE = 0xF020;
inline constexpr uintptr_t SC_MAXIMIZE = 0xF030;
inline constexpr uintptr_t SC_CLOSE = 0xF060;
inline constexpr uintptr_t SC_RESTORE = 0xF120;

// Commands of WM_COMMAND.
inline constexpr uintptr_t KOLVA_COMMAND_ABOUT = 104;
inline constexpr uintptr_t KOLVA_COMMAND_CLOSE = 105;

enum : uint32_t {
    WM_KOLVA_VAULT_OPENED = WM_APP + 101,
    WM_KOLVA_VAULT_OPEN_FAILED = WM_APP + 102,
    WM_KOLVA_OPERATION_DONE = WM_APP + 103,
    WM_KOLVA_OPERATION_FAILED = WM_APP + 104,
    WM_KOLVA_REOPEN_VAULT = WM_APP + 105,
    WM_KOLVA_RELEASE_VAULT = WM_APP + 106,
    WM_KOLVA_REGISTER_WORD_REQUEST = WM_APP + 107,
    WM_KOLVA_RESTORE_FOCUS = WM_APP + 108,
    WM_KOLVA_CLOSE_REQUEST = WM_APP + 109,
    WM_KOLVA_FOCUS_PREV_PANE = WM_APP + 110,
    WM_KOLVA_FOCUS_NEXT_PANE = WM_APP + 111,
    WM_KOLVA_IMPORT_PROGRESS = WM_APP + 112,
    WM_KOLVA_IMPORT_PROGRESS_TEXT = WM_APP + 113,
    WM_KOLVA_IMPORT_DONE = WM_APP + 114,
    WM_KOLVA_IMPORT_FAILED = WM_APP + 115,
    WM_KOLVA_MODAL_MARKDOWN_EXPORT_OPTIONS_SUBMIT = WM_APP + 116,
    WM_KOLVA_MODAL_MARKDOWN_EXPORT_OPTIONS_CANCEL = WM_APP + 117,
    WM_KOLVA_MODAL_MARKDOWN_IMPORT_OPTIONS_SUBMIT = WM_APP + 118,
    WM_KOLVA_MODAL_MARKDOWN_IMPORT_OPTIONS_CANCEL = WM_APP + 119,
    WM_KOLVA_MODAL_CONFIRM_SUBMIT = WM_APP + 120,
    WM_KOLVA_MODAL_CONFIRM_CANCEL = WM_APP + 121,
    WM_KOLVA_MODAL_EDITOR_SETTINGS_SUBMIT = WM_APP + 122,
    WM_KOLVA_MODAL_EDITOR_SETTINGS_CANCEL = WM_APP + 123,
    WM_KOLVA_MODAL_WORK_SETTINGS_SUBMIT = WM_APP + 124,
    WM_KOLVA_MODAL_WORK_SETTINGS_CANCEL = WM_APP + 125,
    WM_KOLVA_MODAL_PUBLISHED_REVISION_SUBMIT = WM_APP + 126,
    WM_KOLVA_MODAL_PUBLISHED_REVISION_CANCEL = WM_APP + 127,
    WM_KOLVA_SAVE_IF_DIRTY_RESULT = WM_APP + 128,
    WM_KOLVA_EXPORT_PROGRESS = WM_APP + 129,
    WM_KOLVA_EXPORT_PROGRESS_TEXT = WM_APP + 130,
    WM_KOLVA_MARKDOWN_EXPORT_DONE = WM_APP + 131,
    WM_KOLVA_MARKDOWN_EXPORT_FAILED = WM_APP + 132,
    WM_KOLVA_OPML_EXPORT_DONE = WM_APP + 133,
    WM_KOLVA_OPML_EXPORT_FAILED = WM_APP + 134,
    WM_KOLVA_CLONE_PROGRESS = WM_APP + 135,
    WM_KOLVA_CLONE_PROGRESS_TEXT = WM_APP + 136,
    WM_KOLVA_CLONE_DONE = WM_APP + 137,
    WM_KOLVA_CLONE_FAILED = WM_APP + 138,
    WM_KOLVA_MODAL_CLONE_OPTIONS_SUBMIT = WM_APP + 139,
    WM_KOLVA_METRICS_PROGRESS = WM_APP + 140,
    WM_KOLVA_METRICS_PROGRESS_TEXT = WM_APP + 141,
    WM_KOLVA_METRICS_DONE = WM_APP + 142,
    WM_KOLVA_METRICS_FAILED = WM_APP + 143,
    WM_KOLVA_PROOFREADING_DONE = WM_APP + 144,
    WM_KOLVA_PROOFREADING_FAILED = WM_APP + 145,
    WM_KOLVA_MANUSCRIPT_OUTPUT_DONE = WM_APP + 146,
    WM_KOLVA_MANUSCRIPT_OUTPUT_FAILED = WM_APP + 147,
    WM_KOLVA_NAROU_MERGE_PROGRESS = WM_APP + 148,
    WM_KOLVA_NAROU_MERGE_PROGRESS_TEXT = WM_APP + 149,
    WM_KOLVA_NAROU_MERGE_DONE = WM_APP + 150,
    WM_KOLVA_NAROU_MERGE_FAILED = WM_APP + 151,
    WM_KOLVA_TRASH_OPERATION_DONE = WM_APP + 152,
    WM_KOLVA_TRASH_OPERATION_FAILED = WM_APP + 153,
    WM_KOLVA_UI_FONTS_RESOLVED = WM_APP + 154,
    // 155, 156, 157 are not used.
    WM_KOLVA_CONSULTATION_FLUSH = WM_APP + 158,
    // 159, 160, 161 are not used.
    WM_KOLVA_CONSULTATION_POST_JSON = WM_APP + 162,
    WM_KOLVA_CONSULTATION_AGENT_CONNECTED = WM_APP + 163,
    WM_KOLVA_CONSULTATION_REFRESH = WM_APP + 164,
    WM_KOLVA_CONSULTATION_TURN_ERROR = WM_APP + 165,
    WM_KOLVA_CONSULTATION_TURN_DONE = WM_APP + 166,
    WM_KOLVA_CONSULTATION_NOTIFICATION = WM_APP + 167,
    WM_KOLVA_CONSULTATION_INSTALL_DONE = WM_APP + 168,
    WM_KOLVA_CONSULTATION_INSTALL_FAILED = WM_APP + 169,
    // A thread message to the UI thread (KolvaApp::postThreadMessage): wParam the key,
    // lParam bit 0 Ctrl, bit 1 Shift, bit 2 Alt.
    WM_KOLVA_HOTKEY = WM_APP + 170,
    WM_KOLVA_DISPATCH_NOTIFICATIONS = WM_APP + 171,
    WM_KOLVA_EDITOR_F5 = WM_APP + 172,
    WM_KOLVA_CONSULTATION_OPEN_NODE = WM_APP + 173,
};

// Bits of WM_KOLVA_HOTKEY's lParam.
inline constexpr intptr_t KOLVA_HOTKEY_CTRL = 1;
inline constexpr intptr_t KOLVA_HOTKEY_SHIFT = 2;
inline constexpr intptr_t KOLVA_HOTKEY_ALT = 4;

// Progress of a background job: setMaximum(n) posts {0, n}, setProgress(k) posts
// {k, the last maximum}.
struct KolvaProgressUpdate {
    uint64_t current = 0;
    uint64_t maximum = 0;
};

// The answer of an editor asked to save (WM_KOLVA_SAVE_IF_DIRTY_RESULT): succeeded is true when
// it saved or had nothing to save; otherwise message says why (UTF-8). unanswered: the page's
// renderer lives but the page said nothing for its view's time limit (message names the page).
// conflict: the page holds text that another editor's lock or saved text stands against; its
// view keeps a copy, which the close may keep aside as a note beside the node.
struct KolvaSaveIfDirtyResult {
    uint64_t requestId = 0;
    bool succeeded = false;
    std::string message;
    bool unanswered = false;
    bool conflict = false;
};
