// errno -> Win32 mapping and the message table of the codes the program uses.
#include "platform/KolvaHresult.h"

#include <cerrno>

// Several errno values share one Win32 code (EMFILE and ENFILE; EACCES, EPERM and EISDIR; ENOSYS
// and EOPNOTSUPP), so the Win32 code cannot be mapped back to the exact errno.
uint32_t s_win32ErrorFromErrno(int err)
{
    switch (err) {
    // 0 maps to ERROR_SUCCESS, and HRESULT_FROM_WIN32 passes 0 through, so s_hresultFromErrno(0)
    // yields S_OK.
    case 0: return ERROR_SUCCESS;
    case ENOENT: return ERROR_FILE_NOT_FOUND;
    case ENOTDIR: return ERROR_PATH_NOT_FOUND;
    case EMFILE:
    case ENFILE: return ERROR_TOO_MANY_OPEN_FILES;
    case EACCES:
    case EPERM:
    case EISDIR: return ERROR_ACCESS_DENIED;
    case EBADF: return ERROR_INVALID_HANDLE;
    case ENOMEM: return ERROR_NOT_ENOUGH_MEMORY;
    case EROFS: return ERROR_WRITE_PROTECT;
    case EXDEV: return ERROR_NOT_SAME_DEVICE;
    case ETXTBSY: return ERROR_SHARING_VIOLATION;
    // EAGAIN maps to ERROR_LOCK_VIOLATION (33), not to ERROR_BUSY or ERROR_TIMEOUT.
    case EAGAIN: return ERROR_LOCK_VIOLATION;
    case ENOSYS:
    case EOPNOTSUPP: return ERROR_NOT_SUPPORTED;
    case EEXIST: return ERROR_FILE_EXISTS;
    case EINVAL: return ERROR_INVALID_PARAMETER;
    case EPIPE: return ERROR_BROKEN_PIPE;
    case ENOSPC: return ERROR_DISK_FULL;
    case ENOTEMPTY: return ERROR_DIR_NOT_EMPTY;
    case EBUSY: return ERROR_BUSY;
    case ENAMETOOLONG: return ERROR_FILENAME_EXCED_RANGE;
    case EFBIG: return ERROR_FILE_TOO_LARGE;
    case EIO: return ERROR_IO_DEVICE;
    case ECONNREFUSED: return ERROR_CONNECTION_REFUSED;
    case EDQUOT: return ERROR_DISK_QUOTA_EXCEEDED;
    case ETIMEDOUT: return ERROR_TIMEOUT;
    case ELOOP: return ERROR_CANT_ACCESS_FILE;
    // Any errno not listed above becomes ERROR_GEN_FAILURE (31), which has its own text in
    // kMessages.
    default: return ERROR_GEN_FAILURE;
    }
}

// Example: ENOENT gives 2 and then 0x80070002; an unlisted errno gives 31 and then 0x8007001F.
HRESULT s_hresultFromErrno(int err)
{
    return HRESULT_FROM_WIN32(s_win32ErrorFromErrno(err));
}

namespace {

// One row of the table: the code to match after any 0x8007 prefix is stripped, and a static
// NUL-terminated text.
struct MessageEntry {
    uint32_t code;
    const char* text;
};

// Win32 codes (also reached through their 0x8007xxxx HRESULTs) and the generic HRESULTs, with
// the texts a Japanese system gives for them: the program speaks Japanese only.
constexpr MessageEntry kMessages[] = {
    {ERROR_SUCCESS, "この操作を正しく終了しました。"},
    {ERROR_INVALID_FUNCTION, "ファンクションが間違っています。"},
    {ERROR_FILE_NOT_FOUND, "指定されたファイルが見つかりません。"},
    {ERROR_PATH_NOT_FOUND, "指定されたパスが見つかりません。"},
    {ERROR_TOO_MANY_OPEN_FILES, "ファイルを開くことができません。"},
    {ERROR_ACCESS_DENIED, "アクセスが拒否されました。"},
    {ERROR_INVALID_HANDLE, "ハンドルが無効です。"},
    {ERROR_NOT_ENOUGH_MEMORY, "このコマンドを実行するのに十分な記憶域がありません。"},
    {ERROR_OUTOFMEMORY, "この操作を完了するのに十分な記憶域がありません。"},
    {ERROR_WRITE_PROTECT, "メディアは書き込み禁止になっています。"},
    {ERROR_NOT_SAME_DEVICE, "別のディスク ドライブにファイルを移動できません。"},
    {ERROR_GEN_FAILURE, "システムに接続されたデバイスが機能していません。"},
    {ERROR_SHARING_VIOLATION, "プロセスはファイルにアクセスできません。別のプロセスが使用中です。"},
    {ERROR_LOCK_VIOLATION, "プロセスはファイルにアクセスできません。別のプロセスがファイルの一部をロックしています。"},
    {ERROR_HANDLE_EOF, "ファイルの終わりに到達しました。"},
    {ERROR_NOT_SUPPORTED, "要求はサポートされていません。"},
    {ERROR_FILE_EXISTS, "ファイルが存在します。"},
    {ERROR_INVALID_PARAMETER, "パラメーターが間違っています。"},
    {ERROR_BROKEN_PIPE, "パイプは終了しました。"},
    {ERROR_DISK_FULL, "ディスクに十分な空き領域がありません。"},
    {ERROR_INSUFFICIENT_BUFFER, "システム コールに渡されるデータ領域が小さすぎます。"},
    {ERROR_DIR_NOT_EMPTY, "ディレクトリが空ではありません。"},
    {ERROR_BUSY, "要求したリソースは使用中です。"},
    {ERROR_ALREADY_EXISTS, "既に存在するファイルを作成することはできません。"},
    {ERROR_FILENAME_EXCED_RANGE, "ファイル名または拡張子が長すぎます。"},
    {ERROR_FILE_TOO_LARGE, "ファイル サイズが制限を超えているため、保存できません。"},
    {ERROR_DIRECTORY, "ディレクトリ名が無効です。"},
    {ERROR_IO_DEVICE, "I/O デバイス エラーが発生したため、要求を実行できませんでした。"},
    {ERROR_CONNECTION_REFUSED, "リモート コンピューターによりネットワーク接続が拒否されました。"},
    {ERROR_DISK_QUOTA_EXCEEDED, "ディスク クォータを超えました。"},
    {ERROR_TIMEOUT, "タイムアウト期間が経過したため、この操作は終了しました。"},
    {ERROR_CANT_ACCESS_FILE, "ファイルをシステムがアクセスできません。"},
    {0x80004005u, "エラーを特定できません"},
    {0x8000FFFFu, "致命的なエラーです"},
    {0x80004001u, "実装されていません"},
    {0x80004003u, "無効なポインターです"},
    {0x80004004u, "操作は中止されました"},
};

} // namespace

std::string s_systemMessageText(uint32_t code)
{
    // 0x8007xxxx carries a Win32 code in its low 16 bits.
    if ((code & 0xFFFF0000u) == 0x80070000u)
        code &= 0xFFFFu;
    // A linear scan over the small, unsorted table. Example: E_ACCESSDENIED, 0x80070005, is cut to
    // 5 and finds the ERROR_ACCESS_DENIED row. E_FAIL, 0x80004005, lacks the 0x8007 prefix, stays
    // whole and matches its own full-value row.
    for (const auto& entry : kMessages) {
        if (entry.code == code)
            return entry.text;
    }
    // A code with no row yields an empty string, and callers then supply their own text. This
    // includes a 0x8007xxxx value whose low 16 bits are not in the table.
    return {};
}
