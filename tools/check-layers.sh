#!/usr/bin/env bash
# Lists every #include that crosses into a layer its file may not use, and fails on any; then
# checks that the Layout table of docs/layout.md is the one the list of layers gives.
#
#   tools/check-layers.sh [ROOT]          the check
#   tools/check-layers.sh --table [ROOT]  writes the table into docs/layout.md
#
# The layers, the files of each and what each may use come from cmake/layers.txt, which the
# build's include paths come from too: a crossing there fails to compile.  This check is the
# backstop for what a compiler does not see: a header beside another in the same folder, a
# relative path, an include through a macro, .inc files, the real-platform build's files, the
# include folders that scripts hand a compiler, and the headers a file reaches through the
# headers it includes (a file may reach only the layers its own may use, whatever the header in
# between may use).
#
# An include is resolved as the compiler would find it: beside the file for "quoted" names, then
# in the project's include folders; a name found in none of them is a system or library header
# and is not checked.
set -euo pipefail
mode=check
if [ "${1:-}" = "--table" ]; then
    mode=table
    shift
fi
ROOT=$(cd "${1:-$(dirname "$0")/..}" && pwd)
cd "$ROOT"
LAYERS=cmake/layers.txt
DOC=docs/layout.md

# ---- the list of layers
order=()
declare -A FILES=() INCLUDE=() TARGET=() USES=() WHAT=() REAL=()
while read -r key value; do
    case "$key" in
        layer)   layer=$value; order+=("$layer") ;;
        files|uses|what)            # a second line continues the first
                 declare -n field=${key^^}
                 field[$layer]="${field[$layer]:+${field[$layer]} }$value"
                 unset -n field ;;
        include) INCLUDE[$layer]=$value ;;
        target)  TARGET[$layer]=$value ;;
        real)    REAL[$layer]=$value ;;
    esac
done < <(grep -v '^[[:space:]]*#' "$LAYERS")

table() {
    echo "| layer | files | include folder | target | may use | what lives there | counterpart |"
    echo "|---|---|---|---|---|---|---|"
    local layer files
    for layer in "${order[@]}"; do
        files=$(sed 's/[^ ][^ ]*/`&`/g; s/ /, /g' <<<"${FILES[$layer]}")
        printf '| %s | %s | %s | %s | %s | %s | %s |\n' "$layer" "$files" \
            "${INCLUDE[$layer]:+\`${INCLUDE[$layer]}/\`}" "${TARGET[$layer]:+\`${TARGET[$layer]}\`}" \
            "${USES[$layer]:-}" "${WHAT[$layer]:-}" "${REAL[$layer]:-}"
    done
}

BEGIN='<!-- layers:begin -->'
END='<!-- layers:end -->'
# The document with the table between the markers replaced by the list's.
document_with_table() {
    TABLE=$(table) awk -v begin="$BEGIN" -v end="$END" '
        $0 == begin { print; print ENVIRON["TABLE"]; skip = 1; next }
        $0 == end   { skip = 0 }
        !skip' "$DOC"
}

if [ "$mode" = table ]; then
    document_with_table >"$DOC.new"
    mv "$DOC.new" "$DOC"
    exit 0
fi

# ---- the layer of each file, by the first layer with a pattern that matches it
declare -A LAYER_OF=()
layer_of() {   # sets `layer` to the layer of $1
    layer=${LAYER_OF[$1]:-}
    [ -n "$layer" ] && return
    local l pattern patterns
    for l in "${order[@]}"; do
        read -r -a patterns <<<"${FILES[$l]}"
        for pattern in "${patterns[@]}"; do
            # shellcheck disable=SC2053
            if [[ $1 == $pattern ]]; then layer=$l; LAYER_OF[$1]=$l; return; fi
        done
    done
    layer=unknown
    LAYER_OF[$1]=unknown
}

# Where the compiler looks, after the including file's own folder: every layer's include folder,
# and the folders the layers' own files include each other from.
INCLUDE_DIRS=()
for l in "${order[@]}"; do
    [ -n "${INCLUDE[$l]:-}" ] && INCLUDE_DIRS+=("${INCLUDE[$l]}")
done
INCLUDE_DIRS+=(driver platform tests)

resolve() {   # resolve FILE NAME QUOTED: sets `resolved` to the project file, or "" for a system header
    local file=$1 name=$2 quoted=$3 dir candidate
    resolved=""
    if [ "$quoted" = 1 ]; then
        candidate=${file%/*}/$name
        if [ -f "$candidate" ]; then
            case "$candidate" in
                *..*) resolved=$(realpath -m --relative-to="$ROOT" "$candidate") ;;
                *)    resolved=$candidate ;;
            esac
            return
        fi
    fi
    for dir in "${INCLUDE_DIRS[@]}"; do
        if [ -f "$dir/$name" ]; then resolved=$dir/$name; return; fi
    done
}

crossings=0
cross() { echo "$1"; crossings=$((crossings + 1)); }

may_use() {   # may_use FROM TO: whether files of layer FROM may reach files of layer TO
    [ "$1" = "$2" ] && return 0
    case " ${USES[$1]:-} " in *" * "*|*" $2 "*) return 0 ;; esac
    return 1
}

# ---- every include of every source file, resolved
files=$(find driver platform hardware tracerecord tracedrv usermode machine tools tests bench fuzz windows \
             -type f \( -name '*.h' -o -name '*.hpp' -o -name '*.c' -o -name '*.cpp' -o -name '*.inc' \
                        -o -name '*.rc' \) | sort)
include_line='^[[:space:]]*#[[:space:]]*include[[:space:]]*([<"])([^>"]*)[>"]'
macro_include='^[[:space:]]*#[[:space:]]*include[[:space:]]+[A-Za-z_]'
declare -A DEPS=()     # file -> "line:header line:header ..." of its project includes
while IFS= read -r match; do
    file=${match%%:*}
    match=${match#*:}
    line=${match%%:*}
    text=${match#*:}
    if [[ $text =~ $macro_include ]]; then
        layer_of "$file"
        cross "$file:$line: $layer includes through a macro, which no check can follow: name the header"
        continue
    fi
    [[ $text =~ $include_line ]] || continue
    quoted=0
    [ "${BASH_REMATCH[1]}" = '"' ] && quoted=1
    resolve "$file" "${BASH_REMATCH[2]}" "$quoted"
    [ -n "$resolved" ] && DEPS[$file]+="$line:$resolved "
done < <(grep -nHE '^[[:space:]]*#[[:space:]]*include' $files)

# ---- what each file reaches, directly or through the headers it includes
for file in $files; do
    layer_of "$file"
    from=$layer
    case " ${USES[$from]:-} " in *" * "*) continue ;; esac
    declare -A seen=()
    queue=()
    for dep in ${DEPS[$file]:-}; do
        queue+=("$dep:")                    # line:header:the header it was reached through
    done
    for ((i = 0; i < ${#queue[@]}; i++)); do
        item=${queue[i]}
        line=${item%%:*}
        item=${item#*:}
        target=${item%%:*}
        through=${item#*:}
        [ -n "${seen[$target]:-}" ] && continue
        seen[$target]=1
        layer_of "$target"
        if ! may_use "$from" "$layer"; then
            if [ -z "$through" ]; then
                cross "$file:$line: $from includes $target ($layer), which it may not use"
            else
                cross "$file:$line: $from reaches $target ($layer) through $through, which it may not use"
            fi
        fi
        for dep in ${DEPS[$target]:-}; do
            queue+=("$line:${dep#*:}:${through:-$target}")
        done
    done
    unset seen
done

# ---- the include folders that scripts hand a compiler
scripts=$(grep -rlE '^#!.*(ba)?sh' --include='*.sh' --include='run' --exclude-dir='build*' . 2>/dev/null |
          sed 's|^\./||' | sort)
flag='-I"?\$\{?ROOT\}?/([A-Za-z0-9_./-]+)'
while IFS= read -r match; do
    script=${match%%:*}
    match=${match#*:}
    line=${match%%:*}
    text=${match#*:}
    layer_of "$script"
    from=$layer
    while [[ $text =~ $flag ]]; do
        dir=${BASH_REMATCH[1]%/}
        text=${text#*"${BASH_REMATCH[0]}"}
        to=""
        for l in "${order[@]}"; do
            [ "${INCLUDE[$l]:-}" = "$dir" ] && { to=$l; break; }
        done
        [ -n "$to" ] || { layer_of "$dir/x"; to=$layer; }
        may_use "$from" "$to" || cross "$script:$line: $from hands a compiler $dir/ ($to), which it may not use"
    done
done < <([ -z "$scripts" ] || grep -nHE -- "$flag" $scripts)

# ---- the table of the docs
if [ ! -f "$DOC" ] || ! grep -qxF "$BEGIN" "$DOC" || ! diff -u --label "$DOC" --label "$LAYERS" "$DOC" <(document_with_table); then
    cross "$DOC: the Layout table between $BEGIN and $END differs from $LAYERS (tools/check-layers.sh --table writes it)"
fi

if [ "$crossings" -gt 0 ]; then
    echo "check-layers: $crossings finding(s)" >&2
    exit 1
fi
echo "check-layers: every include stays within what its layer may use; the Layout table is the list's"
