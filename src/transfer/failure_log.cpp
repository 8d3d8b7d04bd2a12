/*
 * Words a run's failures in Japanese and keeps a bounded list of them. The describe functions join
 * a path, the text of the step and a reason, which japaneseReason looks up by errno value.
 * FailureLog::record first drops a repeated report of an unlistable folder, then tells the
 * listener, then keeps or merely counts the failure. Nothing here takes a lock.
 */
#include "failure_log.h"

#include "display_text.h"

#include <cerrno>

namespace vantro {
namespace {

// The switch has no default, so a compiler that warns about unhandled enumerators points out a new
// FailedStep without a text. The empty string is only for a value outside the enum.
const char* stepText(FailedStep step)
{
    switch (step) {
    case FailedStep::CreateFolder: return "フォルダを作成できませんでした";
    case FailedStep::ListFolder: return "フォルダを読み取れませんでした";
    case FailedStep::CopyFile: return "ファイルをコピーできませんでした";
    case FailedStep::MoveFile: return "ファイルを移動できませんでした";
    case FailedStep::ReadTimeStamp: return "更新日時を読み取れませんでした";
    case FailedStep::SetFolderAttributes: return "フォルダの属性を設定できませんでした";
    case FailedStep::FlushToDisk: return "ディスクへの書き込みを確定できませんでした";
    case FailedStep::RemoveOldBackup: return "古い日付のフォルダを削除できませんでした";
    case FailedStep::UpdateAttributes: return "属性を更新できませんでした";
    case FailedStep::RemoveExtraneous: return "削除できませんでした";
    case FailedStep::NameSnapshot: return "日付のフォルダの名前を付けられませんでした";
    case FailedStep::KeepFileMode: return "ファイルのアクセス権を保てませんでした";
    }
    return "";
}

// Every errno value that a walk, a copy, a move or a flush can meet, local
// and network filesystems alike. strerror() speaks the C library's language,
// which is English under the common C.UTF-8 locale.
const char* systemReason(int value)
{
    switch (value) {
    case EPERM: return "操作が許可されていません";
    case ENOENT: return "ファイルまたはフォルダが見つかりません";
    case EINTR: return "処理が中断されました";
    case EIO: return "ディスクの読み書きでエラーが発生しました";
    case ENXIO: return "デバイスが見つかりません";
    case E2BIG: return "引数が長すぎます";
    case EBADF: return "ファイルの参照が無効です";
    case EAGAIN: return "一時的に使用できません";
    case ENOMEM: return "メモリが足りません";
    case EACCES: return "アクセスが拒否されました";
    case EFAULT: return "アドレスが無効です";
    case EBUSY: return "デバイスまたはファイルが使用中です";
    case EEXIST: return "同じ名前のファイルまたはフォルダが既にあります";
    case EXDEV: return "ファイルシステムをまたいで移動できません";
    case ENODEV: return "デバイスがありません";
    case ENOTDIR: return "フォルダではありません";
    case EISDIR: return "ファイルではなくフォルダです";
    case EINVAL: return "無効な引数です";
    case ENFILE: return "システム全体で開いているファイルが多すぎます";
    case EMFILE: return "開いているファイルが多すぎます";
    case ENOTTY: return "このデバイスではできない操作です";
    case ETXTBSY: return "実行中のプログラムのファイルです";
    case EFBIG: return "ファイルが大きすぎます";
    case ENOSPC: return "ディスクの空き領域が足りません";
    case ESPIPE: return "この種類のファイルではシークできません";
    case EROFS: return "読み取り専用のファイルシステムです";
    case EMLINK: return "リンクの数が多すぎます";
    case EPIPE: return "接続が切れました";
    case ERANGE: return "値が範囲外です";
    case EDEADLK: return "デッドロックを避けるため中止しました";
    case ENAMETOOLONG: return "ファイル名またはパスが長すぎます";
    case ENOLCK: return "ファイルをロックできません";
    case ENOSYS: return "この機能は実装されていません";
    case ENOTEMPTY: return "フォルダが空ではありません";
    case ELOOP: return "シンボリックリンクの階層が多すぎます";
    case ENODATA: return "データがありません";
    case EOVERFLOW: return "値が大きすぎて扱えません";
    case EILSEQ: return "文字の並びが無効です";
    case ENOTSOCK: return "ソケットではありません";
    // Linux gives ENOTSUP and EOPNOTSUPP the same number, and two equal case labels do not
    // compile, so the second is there only where they differ.
    case ENOTSUP: return "この操作はサポートされていません";
#if EOPNOTSUPP != ENOTSUP
    case EOPNOTSUPP: return "この操作はサポートされていません";
#endif
    case ENETDOWN: return "ネットワークが停止しています";
    case ENETUNREACH: return "ネットワークに到達できません";
    case ENETRESET: return "ネットワークの接続がリセットされました";
    case ECONNABORTED: return "接続が中止されました";
    case ECONNRESET: return "接続がリセットされました";
    case ENOBUFS: return "バッファの領域が足りません";
    case ENOTCONN: return "接続されていません";
    case ETIMEDOUT: return "接続がタイムアウトしました";
    case ECONNREFUSED: return "接続が拒否されました";
    case EHOSTDOWN: return "接続先のコンピュータが停止しています";
    case EHOSTUNREACH: return "接続先のコンピュータに到達できません";
    case ESTALE: return "ネットワーク上のファイルの参照が無効になりました";
    case EUCLEAN: return "ファイルシステムが壊れています";
    case EREMOTEIO: return "接続先で読み書きのエラーが発生しました";
    case EDQUOT: return "ディスクの使用量が上限に達しました";
    case ENOMEDIUM: return "メディアが入っていません";
    case ECANCELED: return "操作が取り消されました";
    case ENOLINK: return "接続先へのリンクが切れました";
    case EBADMSG: return "データが壊れています";
    }
    // Null tells japaneseReason to fall back on the number.
    return nullptr;
}

} // namespace

std::string japaneseReason(std::error_code error)
{
    // Only these two categories carry errno values on POSIX. Another category's numbers mean
    // something else: FsError::SameFile is 1, which the table would word as EPERM.
    // std::make_error_code(std::errc) gives the generic category, so such errors do reach the
    // table.
    if (error.category() != std::system_category() && error.category() != std::generic_category())
        return error.message();
    if (const char* reason = systemReason(error.value()))
        return reason;
    // The number is kept so that an unlisted error can still be looked up: 200 gives "システムエラー
    // (エラー番号 200)".
    return "システムエラー (エラー番号 " + std::to_string(error.value()) + ")";
}

std::string describeFailure(const TransferFailure& failure)
{
    return describeFailure(failure, japaneseReason(failure.error));
}

// The reason goes in as given, and failure.error is not read here; the path goes through
// displayText.
std::string describeFailure(const TransferFailure& failure, const std::string& reason)
{
    return displayText(failure.path) + ": " + stepText(failure.step) + " (" + reason + ")";
}

// shownPath is used as it is, without displayText, and failure.path is ignored.
std::string describeFailureAt(const std::string& shownPath, const TransferFailure& failure)
{
    return shownPath + ": " + stepText(failure.step) + " (" + japaneseReason(failure.error) + ")";
}

void FailureLog::record(FailedStep step, const std::filesystem::path& path, std::error_code error)
{
    // The order of the tests matters: isUnlistedAgain also remembers the folder, so it may run
    // only for ListFolder. A repeat returns before the listener and the count, so it shows up in
    // neither.
    if (step == FailedStep::ListFolder && isUnlistedAgain(path.native()))
        return;
    // Calling an empty std::function throws, hence the test. The listener runs before the entry is
    // stored, so totalCount() does not yet include this failure when it is called.
    if (listener_)
        listener_({step, path, error});
    // The failure after the 10,000th leaves entries_ as it is and makes omitted_ 1, so
    // totalCount() gives 10,001.
    if (entries_.size() < kKeptEntries)
        entries_.push_back({step, path, error});
    else
        ++omitted_;
}

// Whether the folder was reported already; remembers it while there is room.
bool FailureLog::isUnlistedAgain(const std::string& folder)
{
    // Looked up before the size is checked, so folders already remembered are still recognised
    // once the set is full.
    if (unlistedFolders_.contains(folder))
        return true;
    if (unlistedFolders_.size() < kKeptEntries)
        unlistedFolders_.insert(folder);
    return false;
}

void FailureLog::clear()
{
    // The three go together: a folder left in unlistedFolders_ would have its first failure in the
    // next run dropped. The listener stays set.
    entries_.clear();
    omitted_ = 0;
    unlistedFolders_.clear();
}

} // namespace vantro
