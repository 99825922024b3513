// The cause of a failure in the user's words. Whatever a user reads of a failure names its
// cause in Japanese: a text of the program's own ("commit failed", "ファイル書き込みに失敗しました。")
// is followed by a blank line and "原因：" with the cause, and a text that is not the program's
// (SQLite's English message, a system message) is never shown alone.
//
// Stateless; every function may be called from any thread.
#pragma once

#include <string>
#include <string_view>

// What stands between a failure's own text and its cause.
inline constexpr const char* kCauseLead = "\n\n原因：";

// The causes the program names itself (the SQLite layer adds its own from result codes).
inline constexpr const char* kCauseDiskFull = "ディスクの空き容量が足りません。";
inline constexpr const char* kCauseDiskIo = "ディスクの読み書きに失敗しました。";
inline constexpr const char* kCauseNoAccess = "ファイルにアクセスする権限がありません。";
inline constexpr const char* kCauseNoWrite = "ファイルに書き込む権限がありません。";
inline constexpr const char* kCauseDatabaseBusy = "データベースが他の処理で使用中です。";
inline constexpr const char* kCauseFileBusy = "ファイルが他の処理で使用中です。";
inline constexpr const char* kCauseDatabaseDamaged = "データベースファイルが破損しています。";
inline constexpr const char* kCauseNotFound = "ファイルまたはフォルダーが見つかりません。";
inline constexpr const char* kCauseCannotOpen = "ファイルを開けませんでした。";
inline constexpr const char* kCauseNoMemory = "メモリが足りません。";
inline constexpr const char* kCausePathTooLong = "ファイルのパスが長すぎます。";
inline constexpr const char* kCauseUnexpected = "予期しないエラーが発生しました。";

// "<text>\n\n原因：<cause>"; the text alone when the cause is empty.
std::string s_withCause(std::string_view text, std::string_view cause);

// The cause a message carries after "原因：", or empty.
std::string_view s_carriedCause(std::string_view message);
// The message without the cause it carries (the whole message when it carries none).
std::string_view s_withoutCause(std::string_view message);

// The cause of a failed operation in the user's words: the cause a message already carries; the
// system message of a diagnostic text ("<file>(<line>): <expression>\n<system message>") when
// that is Japanese; the program's own Japanese text as it is; SQLite's and the system's English
// messages by what they mean (a disk I/O error, a full disk, a busy or locked database, a
// damaged file, no permission, a file that cannot be opened, no memory), anything else as an
// unexpected error. Never the English text itself, nor a source path.
std::string s_failureCauseText(std::string_view message);
// The same for a system call's errno value.
std::string s_errnoCauseText(int error);
// "<head>\n\n原因：<cause>" for a failed operation whose own text is head; a message that already
// begins with head is returned as it is.
std::string s_failureWithCause(std::string_view head, std::string_view message);
// True for a text that is the program's own in the user's language, with or without a cause:
// it is shown as it is. SQLite's or the system's English, a diagnostic text with a source path,
// and the program's own English words ("commit failed") are not.
bool s_isOwnFailureText(std::string_view message);
