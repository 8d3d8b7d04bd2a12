/*
 * Turns the program's arguments into a CommandLineOptions or one Japanese error sentence, and
 * holds the help text. parseCommandLine walks the words once from left to right: it splits off a
 * value, checks the option against the two name sets, refuses repeats, and hands the rest to
 * applySwitch or applyValue. Rules that involve several options wait until the whole line is read,
 * in checkPair. The first problem ends the parse with false, and options may then be partly
 * filled. The caller must pass an empty error, because some helpers judge success by whether it is
 * still empty.
 */
#include "command_line_options.h"

#include "exclusions.h"

#include <algorithm>
#include <map>
#include <set>
#include <utility>

namespace vantro::cli {
namespace {

// The words in these tables are matched exactly, so "Copy" is refused. They are repeated by hand
// in the messages of applyValue and in helpText, so a new word has to be added in all three
// places.
const std::map<std::string, TransferMode> kModes = {
    {"copy", MODE_COPY}, {"move", MODE_MOVE}, {"folders", MODE_FOLDERS_ONLY}};
const std::map<std::string, ExistingPolicy> kPolicies = {
    {"skip", ExistingPolicy::Skip}, {"all", ExistingPolicy::All},
    {"newer", ExistingPolicy::Newer}, {"changed", ExistingPolicy::Changed}, {"ask", ExistingPolicy::Ask}};
const std::map<std::string, DatedName> kDatedNames = {{"day", DatedName::Day}, {"second", DatedName::Second}};
// Looked up as text rather than converted to a number, so "01", "+1" and "6" are all refused and a
// profile that was given is never 0.
const std::map<std::string, int> kProfiles = {{"1", 1}, {"2", 2}, {"3", 3}, {"4", 4}, {"5", 5}};

// This set and kSwitches decide which options exist and whether one consumes a value. A new name
// also needs its branch in applyValue or applySwitch; without one it would be accepted and do
// nothing.
const std::set<std::string> kWithValue = {"--in",    "--out",     "--run", "--mode", "--existing",
                                          "--dated", "--exclude", "--log", "--keep",
                                          "--exclude-from"};
const std::set<std::string> kSwitches = {"--create-out", "--verify",        "--quiet",   "--help",
                                         "--version",    "--dry-run",       "--link-previous", "--log-all",
                                         "--delete", "--wait"};
// Options that may be given more than once.
const std::set<std::string> kRepeatable = {"--exclude", "--exclude-from"};

// The short spellings.
std::string longFormOf(const std::string& option)
{
    return option == "-h" ? "--help" : option;
}

// "1" to "999999": how many dated folders to keep.
bool parseKeep(const std::string& text, int& keep, std::string& error)
{
    // The limit of six characters keeps std::stoi within int, and the digit test rules out signs
    // and spaces. "007" gives 7, while "-1" and "1000000" both end up as 0 and are refused below.
    const bool digits = !text.empty() && text.size() <= 6
                        && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
    keep = digits ? std::stoi(text) : 0;
    if (keep < 1)
        error = "--keep の値が正しくありません: " + text + " (1 以上の整数)";
    return keep >= 1;
}

// A pattern is read here, so that one that cannot be used stops the run
// before anything is done.
bool addExcluded(const std::string& pattern, CommandLineOptions& o, std::string& error)
{
    // The three cases exclude each other, and the pattern is stored only in the last. The result
    // is read from error, so a text left there from before would make a good pattern fail.
    if (pattern.empty())
        error = "--exclude のパターンが空です。";
    else if (const std::string problem = Exclusions::problemOf(pattern); !problem.empty())
        error = "--exclude のパターンが正しくありません: " + pattern + " (" + problem + ")";
    else
        o.excluded.push_back(pattern);
    return error.empty();
}

// Value is deduced from both the table and the target, so the target must have exactly the table's
// value type. On an unknown word the target keeps what it had, and allowed goes into the message
// as the list of choices.
template <typename Value>
bool lookUp(const std::map<std::string, Value>& table, const std::string& option, const std::string& text,
            const char* allowed, Value& value, std::string& error)
{
    const auto found = table.find(text);
    if (found == table.end()) {
        error = option + " の値が正しくありません: " + text + " (" + allowed + ")";
        return false;
    }
    value = found->second;
    return true;
}

bool applyValue(const std::string& option, const std::string& value, CommandLineOptions& o, std::string& error)
{
    // An empty folder is refused here because checkPair takes an empty in or out to mean that the
    // option was not given.
    if ((option == "--in" || option == "--out") && value.empty()) {
        error = option + " のフォルダが空です。";
        return false;
    }
    if (option == "--in") {
        o.in = value;
    } else if (option == "--out") {
        o.out = value;
    } else if (option == "--run") {
        return lookUp(kProfiles, option, value, "1～5", o.profile, error);
    } else if (option == "--mode") {
        TransferMode mode{};
        if (!lookUp(kModes, option, value, "copy、move、folders のいずれか", mode, error))
            return false;
        o.mode = mode;
    } else if (option == "--existing") {
        ExistingPolicy policy{};
        if (!lookUp(kPolicies, option, value, "skip、all、newer、changed、ask のいずれか", policy, error))
            return false;
        o.existing = policy;
    } else if (option == "--dated") {
        return lookUp(kDatedNames, option, value, "day、second のいずれか", o.dated, error);
    } else if (option == "--exclude") {
        return addExcluded(value, o, error);
    } else if (option == "--exclude-from") {
        if (value.empty()) {
            error = "--exclude-from のファイルが空です。";
            return false;
        }
        // Only the path is kept, in the order given. Unlike an --exclude pattern, what the file
        // holds is not checked during the parse.
        o.excludeFiles.push_back(value);
    } else if (option == "--log") {
        if (value.empty()) {
            error = "--log のファイルが空です。";
            return false;
        }
        o.logFile = value;
    } else if (option == "--keep") {
        return parseKeep(value, o.keep, error);
    }
    return true;
}

// --help wins over --version in either order: it overwrites the action without a condition, while
// --version gives way once Help is set.
void applySwitch(const std::string& option, CommandLineOptions& o)
{
    if (option == "--create-out") o.createOut = true;
    else if (option == "--verify") o.verify = true;
    else if (option == "--quiet") o.quiet = true;
    else if (option == "--dry-run") o.dryRun = true;
    else if (option == "--link-previous") o.linkPrevious = true;
    else if (option == "--log-all") o.logAll = true;
    else if (option == "--delete") o.deleteExtraneous = true;
    else if (option == "--wait") o.wait = true;
    else if (option == "--help") o.action = Action::Help;
    else if (option == "--version" && o.action != Action::Help) o.action = Action::Version;
}

// Which folders the run takes: a pair or a stored profile, never both.
bool checkPair(const CommandLineOptions& o, std::string& error)
{
    // Profile 0 means no --run, and keep 0 means no --keep. The first rule that is broken gives
    // the message. The last one holds for profiles too: --run 2 --keep 3 passes the folder rules
    // and is then refused for lack of --dated.
    if (o.profile != 0 && (!o.in.empty() || !o.out.empty()))
        error = "--run と --in、--out は同時に指定できません。";
    else if (o.profile == 0 && o.in.empty() && o.out.empty())
        error = "--in と --out、または --run を指定してください。";
    else if (o.profile == 0 && o.in.empty())
        error = "--in を指定してください。";
    else if (o.profile == 0 && o.out.empty())
        error = "--out を指定してください。";
    else if ((o.linkPrevious || o.keep != 0) && o.dated == DatedName::None)
        error = std::string(o.linkPrevious ? "--link-previous" : "--keep") + " には --dated が必要です。";
    return error.empty();
}

} // namespace

bool parseCommandLine(const std::vector<std::string>& args, CommandLineOptions& options, std::string& error)
{
    options = {};
    std::set<std::string> seen;
    bool optionsEnded = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (!optionsEnded && args[i] == "--") {
            optionsEnded = true;
            continue;
        }
        // Nothing may follow "--", since the program takes no positional arguments; even a known
        // option or a second "--" is an error there.
        if (optionsEnded) {
            error = "不明な引数です: " + args[i];
            return false;
        }
        // The short form is replaced before the check for repeats, so -h together with --help
        // counts as given twice.
        std::string option = longFormOf(args[i]);
        // Being optional, it tells "--quiet=" (an empty value, refused) from plain "--quiet".
        std::optional<std::string> value;
        // Cuts at the first equals sign only, so "--in=a=b" gives the folder "a=b".
        if (const std::size_t equals = option.find('='); option.starts_with("--") && equals != std::string::npos) {
            value = option.substr(equals + 1);
            option.resize(equals);
        }
        const bool takesValue = kWithValue.contains(option);
        if (!takesValue && !kSwitches.contains(option)) {
            error = (option.starts_with("-") ? "不明なオプションです: " : "不明な引数です: ") + args[i];
            return false;
        }
        // A repeat is refused even when both values are the same.
        if (!seen.insert(option).second && !kRepeatable.contains(option)) {
            error = option + " が2回指定されています。";
            return false;
        }
        if (!takesValue) {
            if (value) {
                error = option + " に値は付けられません。";
                return false;
            }
            applySwitch(option, options);
            continue;
        }
        if (!value) {
            if (i + 1 == args.size()) {
                error = option + " には値が必要です。";
                return false;
            }
            // Takes the next word whatever it looks like and steps past it: "--out --verify" names
            // a folder "--verify" and does not turn verifying on.
            value = args[++i];
        }
        if (!applyValue(option, *value, options, error))
            return false;
    }
    // Help and version need no folders, so checkPair is skipped for them. The words were still all
    // parsed, so --help beside an unknown option fails.
    return options.action != Action::Run || checkPair(options, error);
}

std::string helpText()
{
    // The raw string ends at the first closing parenthesis directly followed by a double quote, so
    // the text must not contain that pair. It has no newline at its end.
    return R"(使い方:
  vantro --in DIR --out DIR [オプション]
  vantro --run N [オプション]
  vantro -h | --help | --version

ウィンドウを開かずに、INフォルダの中身をOUTフォルダへコピーまたは移動します。
オプションを付けずに起動すると、ウィンドウが開きます。

  --in DIR          INフォルダ
  --out DIR         OUTフォルダ
  --run N           タブ FolderN (N は 1～5) に保存されたIN、OUT、モードで
                    実行します。設定ファイル Vantro.ini は読むだけです。
  --mode MODE       copy: コピー (既定)、move: 移動、
                    folders: ﾌｫﾙﾀﾞ構成だけコピー
                    --run では、指定がなければ保存されたモードです。
  --existing WHEN   OUTに既にあるフォルダとファイルの扱い:
                      skip   既にあるファイルには手を付けません
                             (端末からでないときの既定)。既にある
                             フォルダには入り、まだないファイルは処理します。
                      all    すべて上書き: フォルダにもファイルにも「はい」
                      newer  日付が新しければ上書き
                      changed
                             大きさか更新日時が違うファイルを上書きし、
                             属性 (モード、所有者、日時、拡張属性、ACL)
                             だけが違うファイルとフォルダには属性だけを
                             付け直します。同じものには手を付けません。
                             コピーでのみ使えます。
                      ask    1件ずつ端末で確認します (端末からのときの既定)。
                             y: はい  a: すべて上書き
                             u: 日付が新しければ上書き
                             n: いいえ  c: キャンセル  (Enter は「はい」)
                    --dated で --existing がなければ changed です
                    (同じ日の2回目の実行で日付のフォルダを最新にします)。
  --delete          (コピーで) INにないファイル、リンク、フォルダをOUTから
                    削除します。コピーがディスクに書き込まれてから削除し、
                    1件ずつ「削除」と伝えます。除外した名前は削除しません。
                    リンクはたどらず、OUTの中の別のファイルシステムには
                    入りません。INが空のとき、INがOUTの中にあるとき、
                    またはINが /etc/fstab のマウントされていない
                    マウントポイント (またはその下) のときは、何も削除
                    せずに終了コード 2 で終わります。
  --create-out      OUTフォルダがなければ作成します。
  --dated day|second
                    OUTの下に日付のフォルダ (day: yyyyMMdd、
                    second: yyyyMMddHHmmss) を付けます。OUTがあれば、
                    日付のフォルダは --create-out なしで作成します。
  --link-previous   (--dated と) 前回の日付のフォルダと大きさ、更新日時、
                    属性、所有者が同じファイルは、コピーせずにそのファイル
                    へのハードリンクにします。
  --keep N          (--dated と) 実行が終わるたびに (処理できなかった
                    項目があっても)、このプログラムが作った日付のフォルダを
                    新しい N 個だけ残し、古いものを削除します。すべて
                    処理できた最新のフォルダは残します。自分で作った
                    フォルダと、今より後の日付のフォルダには触れません。
  --exclude PATTERN PATTERN に合う項目を処理しません (rsync と同じ規則)。
                    * は名前の中の任意の文字列、** は / も含む任意の
                    文字列、? は任意の1文字、[...] は括弧内の1文字です。
                    / も ** も含まないパターンは各項目の名前に、含む
                    パターンはINからの相対パスの末尾 (どの深さでも) に
                    合わせます。/ で始まるパターンはINの直下から合わせ、
                    / で終わるパターンはフォルダにだけ合います。
                    何度でも指定できます。
  --exclude-from FILE
                    FILE の各行を --exclude のパターンとします。空の行と
                    # で始まる行は読み飛ばします。
  --wait            別の実行がOUTフォルダを使用中のとき、拒否せずに
                    終わるまで待ちます。
  --dry-run         何をするかを表示するだけで、何も変更しません。
  --log FILE        開始、変更した項目、処理できなかった項目、集計を
                    FILE の末尾に追記します。各行にプロセス番号が付きます。
  --log-all         (--log と) 変更しなかった項目 (スキップしたファイル、
                    既にあったフォルダ) の行も書きます。
  --verify          書き込んだファイルをディスクから読み返して比べます。
                    一致しなければ失敗とし、移動では元のファイルを残します。
  --quiet           処理できなかった項目だけを表示します。
  -h, --help        この説明を表示します。
  --version         バージョンを表示します。
  --                ここでオプションを終わります。

SIGINT (Ctrl+C)、SIGTERM、SIGHUP は、キャンセルボタンと同じように実行を
止めます。書きかけのファイルは残りません。
--dated の実行は、OUTの隠しフォルダ .vantro-unfinished-… に書き込み、
終わってから日付のフォルダの名前を付けます。止めた実行や強制終了された
実行の続きは、同じINからの次の実行が引き継ぎます。

終了コード:
  0      すべて処理しました。
  1      処理できなかった項目があるか、質問にキャンセルと答えたか、
         ログファイルに書き込めませんでした。
  2      実行しませんでした (フォルダがない、引数が正しくない、
         別の実行がOUTフォルダを使用中)。
         何も作成していません。
  128+N  シグナル N で止めました (SIGINT は 130、SIGTERM は 143)。)";
}

} // namespace vantro::cli
