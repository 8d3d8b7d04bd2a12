/*
 * Turns the FsError values into std::error_code, so that callers handle them like system errors
 * and get a Japanese text for the user from message().
 */
#include "file_system_object.h"

#include <string>

namespace vantro::fso {
namespace {

class FsErrorCategory : public std::error_category {
public:
    const char* name() const noexcept override { return "vantro.fs"; }
    std::string message(int value) const override
    {
        // The value arrives as a plain int, the number make_error_code stored, and is cast back to
        // pick its text.
        switch (static_cast<FsError>(value)) {
        case FsError::SameFile: return "移動元と移動先が同じファイルです";
        case FsError::NotRegularFile: return "ファイルでもリンクでもないためコピーできません";
        case FsError::DeviceNotAllowed: return "デバイスファイルを作成する権限がありません";
        case FsError::Cancelled: return "キャンセルされました";
        case FsError::ChangedWhileCopied: return "コピー中に変更されました";
        case FsError::NotAFolder: return "フォルダではなく、ファイルかリンクです";
        case FsError::CopyMismatch: return "ディスクから読み返したコピーが元のファイルと一致しません";
        case FsError::NoSafeRename:
            return "このファイルシステムは名前の変更ができないため、完成したコピーに名前を付けられません";
        case FsError::CaseCollision: return "大文字と小文字だけが違う名前の項目と重なります";
        case FsError::OutFolderItself: return "OUTフォルダそのものなので入りません";
        case FsError::FolderMoved: return "処理中にフォルダが移動されたか置き換えられました";
        case FsError::NameRefused: return "OUTのファイルシステムではこの名前を使えません";
        case FsError::SpecialBitsDropped:
            return "OUTのファイルシステムでは set-uid などのビットを保てないため、外してコピーしました";
        }
        // Reached by a number that matches no case above, since an error_code can be built from
        // any int.
        return "不明なエラー";
    }
};

} // namespace

std::error_code make_error_code(FsError e)
{
    // Error codes keep a pointer to their category and compare it by address, so all of them must
    // share this one object.
    static const FsErrorCategory category;
    return {static_cast<int>(e), category};
}

} // namespace vantro::fso
