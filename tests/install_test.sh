#!/usr/bin/env bash
# Installs the build into a scratch prefix and checks one part of what it
# puts there: install_test.sh BUILD VERSION CHECK, where CHECK is
#   desktop     the program (no RUNPATH), a valid menu entry and the icon at
#               every size, the changelog
#   metainfo    the AppStream metadata, valid offline, with this version
#   manual      both manual pages render without a warning and have an entry
#               for every option of --help
#   completion  the bash completion offers every option of --help, and values
set -euo pipefail
build=$1
version=$2
check=$3
prefix=$(mktemp -d)
# The desktop's name for the program: menu entry, icons, AppStream id.
app_id=io.github.vantro.Vantro
trap 'rm -rf "$prefix"' EXIT
cmake --install "$build" --prefix "$prefix" >/dev/null

fail() {
    echo "FAIL: $*" >&2
    exit 1
}

# Options that --help lists but the manual pages and the completion do not
# cover yet; documenting one means removing it here.
not_yet_documented=" "

# The options `vantro --help` lists, one a line: each spelling at the start
# of an entry ("  -h, --help   ...").
help_options() {
    "$prefix/bin/vantro" --help | sed -nE 's/^  (-[^ ,]*(, -[^ ,]*)*).*/\1/p' | tr ',' '\n' | tr -d ' '
}

documented_options() {
    local option
    for option in $(help_options); do
        [[ $not_yet_documented == *" $option "* ]] || echo "$option"
    done
}

check_desktop() {
    test -x "$prefix/bin/vantro"
    ! readelf -d "$prefix/bin/vantro" | grep -E 'RUNPATH|RPATH' || fail "the installed program has a search path"
    grep -q "^## " "$prefix/share/doc/vantro/CHANGELOG.md" || fail "no changelog installed"
    local entry="$prefix/share/applications/$app_id.desktop"
    test -f "$entry"
    grep -qx 'Name=Vantro' "$entry"
    grep -qx "Icon=$app_id" "$entry"
    grep -qx 'Categories=Utility;FileTools;' "$entry"
    grep -q '^Comment\[ja\]=' "$entry"
    desktop-file-validate "$entry"
    test -f "$prefix/share/icons/hicolor/scalable/apps/$app_id.svg"
    local size icon width height
    for size in 16 24 32 48 64 128 256; do
        icon="$prefix/share/icons/hicolor/${size}x${size}/apps/$app_id.png"
        test -s "$icon"
        # PNG width and height are the big-endian words at bytes 16 and 20.
        read -r width height < <(od -An -tu1 -j16 -N8 "$icon" | awk '{print $3*256+$4, $7*256+$8}')
        [ "$width" = "$size" ] && [ "$height" = "$size" ]
    done
}

check_metainfo() {
    local file="$prefix/share/metainfo/$app_id.metainfo.xml"
    test -f "$file"
    appstreamcli validate --no-net --pedantic "$file"
    grep -q "<id>$app_id</id>" "$file" || fail "the component is not $app_id"
    grep -q "<launchable type=\"desktop-id\">$app_id.desktop</launchable>" "$file"
    # Menus and settings that knew the entry by its old name still find it.
    grep -q "<id>vantro.desktop</id>" "$file" || fail "the old entry name is not provided"
    grep -q "<release version=\"$version\"" "$file" || fail "no release $version in $file"
}

# Renders a page as a reader's man does, in a UTF-8 locale; prints warnings.
render() {
    LC_ALL=C.UTF-8 MANWIDTH=80 man -l --warnings "$1" 2>&1 >"$2"
}

check_manual() {
    local page rendered="$prefix/rendered" warnings option
    for page in "$prefix/share/man/man1/vantro.1" "$prefix/share/man/ja/man1/vantro.1"; do
        test -f "$page"
        warnings=$(render "$page" "$rendered")
        [ -z "$warnings" ] || fail "$page renders with warnings:"$'\n'"$warnings"
        grep -q "Vantro $version" "$rendered" || fail "$page does not say version $version"
        for option in $(documented_options); do
            grep -qE -e "^ +(-[a-z-]+, )*$option( |,|$)" "$rendered" || fail "$page has no entry for $option"
        done
    done
}

# Runs the completion for the words given, the last being the one typed so
# far, in a shell of its own; prints the candidates, one a line.
complete_words() {
    (cd "$prefix" && bash -c '
        source "$0"
        COMP_WORDS=("$@")
        COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
        _vantro
        printf "%s\n" "${COMPREPLY[@]}"' "$prefix/share/bash-completion/completions/vantro" vantro "$@")
}

expect_completion() {
    local expected=$1
    shift
    local got
    got=$(complete_words "$@" | tr '\n' ' ')
    [ "$got" = "$expected " ] || fail "completing '$*' gave '$got', not '$expected'"
}

check_completion() {
    expect_completion "$(documented_options | tr '\n' ' ' | sed 's/ $//')" -
    expect_completion "--create-out" --cr
    expect_completion "--dry-run" --dr
    expect_completion "copy move folders" --mode ""
    expect_completion "skip all newer changed ask" --existing ""
    expect_completion "--existing=newer" --existing=n
    expect_completion "copy" --mode = c
    expect_completion "day second" --verify --dated ""
    expect_completion "1 2 3 4 5" --run ""
    expect_completion "" --keep ""
    mkdir -p "$prefix/in folder/inner"
    expect_completion "in folder" --in "in "
    touch "$prefix/in folder/run.log"
    expect_completion "in folder/run.log" --log "in folder/r"
    expect_completion "in folder/inner" --log "in folder/i"
    expect_completion "--exclude=in folder/run.log" --exclude="in folder/r"
    expect_completion "in folder/run.log" --exclude-from "in folder/r"
}

case $check in
    desktop | metainfo | manual | completion) "check_$check" ;;
    *) fail "unknown check: $check" ;;
esac
