// The cause of a failure in the user's words. Whatever a user reads of a failure names its
// cause in Japanese: a text of the program's own ("commit failed", "ファイル書き込みに失敗しました。")
// is followed by a blank line and "原因：" with the cause, and a text that is not the program's
// (SQLite's English message, a system message, a diagnostic text with a source position, the
// text of a std::filesystem failure) is never shown alone.
//
// A cause comes from the failure's number wherever it has one: the errno value or HRESULT a
// KolvaSystemFailure carries, the std::error_code of a std::system_error (std::filesystem's
// failures among them), SQLite's result code (which the store's texts carry as their cause
// already). Which text is the program's own is told by the exception's type, never by the
// characters of its text. Matching English words is left for texts that come without a number.
//
// Stateless; every function may be called from any thread.
#pragma once

#include "platform/KolvaHresult.h"

#include <exception>
#include <string>
#include <string_view>

// What stands between a failure's own text and its cause.
inline constexpr const char* kCauseLead = "\n\n原因：";

// The causes the program names itself (the SQLite layer adds its own from result codes).
inline constexpr const char* kCauseDiskFull = "ディスクの空き容量が足りません。";
inline constexpr const char* kCauseDiskIo = "ディスクの読み書きに失敗しました。";
inline constexpr const char* kCauseNoAccess = "ファイルにアクセスする権限がありません。";
inline constexpr const char* kCauseNoWrite = "ファイルに書き込む権限がありません。";
inline constexpr const char* kCauseReadOnly = "ファイルまたはフォルダーが読み取り専用のため、書き込めません。";
inline constexpr const char* kCauseDatabaseBusy = "データベースが他の処理で使用中です。";
inline constexpr const char* kCauseFileBusy = "ファイルが他の処理で使用中です。";
inline constexpr const char* kCauseDatabaseDamaged = "データベースファイルが破損しています。";
inline constexpr const char* kCauseNotFound = "ファイルまたはフォルダーが見つかりません。";
inline constexpr const char* kCauseCannotOpen = "ファイルを開けませんでした。";
inline constexpr const char* kCauseNoMemory = "メモリが足りません。";
inline constexpr const char* kCausePathTooLong = "ファイルのパスが長すぎます。";
inline constexpr const char* kCauseUnexpected = "予期しないエラーが発生しました。";

// The head of a failure whose operation has no text of its own (a page's request, a window's).
inline constexpr const char* kOperationFailedText = "操作を完了できませんでした。";

// "<text>\n\n原因：<cause>"; the text alone when the cause is empty.
std::string s_withCause(std::string_view text, std::string_view cause);

// The cause a message carries after "原因：", or empty.
std::string_view s_carriedCause(std::string_view message);
// The message without the cause it carries (the whole message when it carries none).
std::string_view s_withoutCause(std::string_view message);

// The cause of a failed operation in the user's words, from the failure's number where it has
// one (a KolvaSystemFailure's errno value or HRESULT, a std::system_error's code, no memory for
// std::bad_alloc), the cause the program's own text carries, or that text itself when it is the
// program's in the user's words and carries none; anything else by s_failureCauseText.
std::string s_failureCause(const std::exception& failure);
// True for a failure whose text is the program's own in the user's language, with or without a
// cause: it is shown as it is. A system call's failure (unless raised with its operation's text
// and cause), a std::system_error (std::filesystem's, whatever its path holds), an exception that
// is neither a std::runtime_error nor a std::logic_error (a parser's, std::bad_alloc), a
// diagnostic text and the program's own English words ("commit failed") are not.
bool s_isOwnFailure(const std::exception& failure);
// "<head>\n\n原因：<s_failureCause>"; a text that already begins with head is returned as it is.
std::string s_failureWithCause(std::string_view head, const std::exception& failure);
// What a user reads of a failed operation whose own text is head: the failure's text when it is
// the program's own (s_isOwnFailure), else s_failureWithCause. Never a source path, never a
// system's or a library's English alone.
std::string s_failureText(std::string_view head, const std::exception& failure);
// For a place that shows the program's own texts in whatever words they are (a page's refusal,
// an agent's error in that agent's words): a failure the program did not word itself (a failed
// system call unless raised with its operation's text, a std::system_error, an exception that
// is neither a std::runtime_error nor a std::logic_error, a diagnostic text) becomes head with
// its cause; the program's own texts are kept as they are.
std::string s_withoutForeignText(std::string_view head, const std::exception& failure);

// The cause a text without an exception names, for texts that come without a number (a peer's
// or SQLite's message kept as text): the cause it carries after "原因："; the system message of
// a diagnostic text ("<file>(<line>): <expression>\n<system message>", the program's own table's
// Japanese for the failed number); SQLite's and the system's English messages by what they mean
// (a full disk, a read-only file system, a disk I/O error, a missing file, no permission, a busy
// or locked database, a damaged file, a file that cannot be opened, no memory); anything else as
// an unexpected error. Never the text itself, nor a source path.
std::string s_failureCauseText(std::string_view message);
// The same for a system call's errno value: a full disk (ENOSPC, EDQUOT, EFBIG), a read-only
// file system (EROFS), a missing file or folder (ENOENT, ENOTDIR), no permission (EACCES, EPERM),
// a disk I/O error (EIO), and the others the program meets.
std::string s_errnoCauseText(int error);
// The same for an HRESULT (a Win32 code's HRESULT, or a generic one): the cause of the errno
// values the Win32 codes stand for, else the system message of the code.
std::string s_hresultCauseText(HRESULT hr);
// "<head>\n\n原因：<cause>" for a failed operation whose own text is head and whose failure is
// known only as text (s_failureCauseText); a message that already begins with head is returned
// as it is.
std::string s_failureWithCause(std::string_view head, std::string_view message);
