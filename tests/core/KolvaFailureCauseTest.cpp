// Failure causes in the user's words: SQLite's and the system's messages by what they mean, the
// system's Japanese message without the source position before it, a cause a text already
// carries, and which texts are the program's own.
#include "core/KolvaFailureCause.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <utility>

namespace {

// A failed backup, compaction or restore shows its cause in Japanese words, never SQLite's or
// the system's English text.
TEST(KolvaFailureCause, CausesInJapanese)
{
    const std::pair<const char*, const char*> cases[] = {
        {"disk I/O error", "ディスクの読み書きに失敗しました。"},
        {"backup failed: disk I/O error", "ディスクの読み書きに失敗しました。"},
        {"KolvaFile.cpp(40): hr\nThe request could not be performed because of an I/O device error.\n",
         "ディスクの読み書きに失敗しました。"},
        {"database or disk is full", "ディスクの空き容量が足りません。"},
        {"x(1): \nThere is not enough space on the disk.", "ディスクの空き容量が足りません。"},
        {"database is locked", "データベースが他の処理で使用中です。"},
        {"file is not a database", "データベースファイルが破損しています。"},
        {"attempt to write a readonly database", "ファイルに書き込む権限がありません。"},
        {"x(1): \nAccess is denied.", "ファイルにアクセスする権限がありません。"},
        {"unable to open database file", "ファイルを開けませんでした。"},
        {"backup source open failed: out of memory", "メモリが足りません。"},
        {"something else entirely", "予期しないエラーが発生しました。"},
        {"backup.json の形式が不正です。", "backup.json の形式が不正です。"},
        // The system's own message, now in Japanese, without the source position before it.
        {"KolvaFile.cpp(40): hr\nディスクに十分な空き領域がありません。\n", "ディスクに十分な空き領域がありません。"},
        {"x(1): \n", "予期しないエラーが発生しました。"},
        // A cause a message already carries is the cause.
        {"commit failed\n\n原因：ディスクの空き容量が足りません。", "ディスクの空き容量が足りません。"},
        {"バックアップを作成できませんでした。\n\n原因：メモリが足りません。", "メモリが足りません。"},
    };
    for (const auto& [message, cause] : cases)
        EXPECT_EQ(s_failureCauseText(message), cause) << message;
    EXPECT_EQ(s_errnoCauseText(EIO), "ディスクの読み書きに失敗しました。");
    EXPECT_EQ(s_errnoCauseText(ENOSPC), "ディスクの空き容量が足りません。");
    EXPECT_EQ(s_failureWithCause("データベースを圧縮できませんでした。", "disk I/O error"),
              "データベースを圧縮できませんでした。\n\n原因：ディスクの読み書きに失敗しました。");
    // A text that already is the operation's own passes unchanged.
    const std::string own = "データベースを圧縮できませんでした。\n\n原因：メモリが足りません。";
    EXPECT_EQ(s_failureWithCause("データベースを圧縮できませんでした。", own), own);
    // The store's words keep their cause under the operation's text.
    EXPECT_EQ(s_failureWithCause("バックアップを作成できませんでした。", "commit failed\n\n原因：ディスクの空き容量が足りません。"),
              "バックアップを作成できませんでした。\n\n原因：ディスクの空き容量が足りません。");
}

// What is shown as it is: the program's own Japanese text, with or without a cause; never the
// store's English words, SQLite's or the system's English, or a diagnostic text.
TEST(KolvaFailureCause, OwnTexts)
{
    const std::pair<const char*, bool> cases[] = {
        {"この保管庫は既に開かれています。", true},
        {"ファイル書き込みに失敗しました。\n\n原因：ディスクに十分な空き領域がありません。", true},
        {"commit failed", false},
        {"commit failed\n\n原因：ディスクの空き容量が足りません。", false},
        {"database or disk is full", false},
        {"src/a.cpp(208): \nディスクに十分な空き領域がありません。", false},
        {"", false},
    };
    for (const auto& [message, own] : cases)
        EXPECT_EQ(s_isOwnFailureText(message), own) << message;
    EXPECT_EQ(s_withCause("commit failed", ""), "commit failed");
}

} // namespace
