#!/bin/bash
# Measures ZKSETUP on large settings files of several shapes, each at three sizes (10,000,
# 100,000 and 1,000,000 groups by default):
#   crlf      groups of 8 items (6 keys, 2 ".Item" lines) of about 55 bytes a line, CR LF; the
#             user's file lacks every fourth group and, in the others, one key and one ".Item"
#             value, and has 2 items of its own
#   lf        the same files with LF line ends alone
#   cr-inside the crlf files with one CR inside a line of the user's file
#   big-group one group of ".Item" lines (matched by key and value), 10 lines for each group
#             of the size (100,000 to 10,000,000 lines); the user's file lacks every fourth
#   nothing   the user's file is the merged crlf file: nothing to add
# ZKSETUP runs under LC_ALL=C.UTF-8, which converts the report from Shift-JIS; crlf also runs
# under LC_ALL=C, where the report goes out as the bytes it is, and the two reports must match.
# Each merge is timed next to two floor programs (tools/bench_run.cpp: read both files whole,
# into buffers or mapped, write a result of the merged size, fsync, rename, fsync the
# folder), next to cp of the same two files and, for crlf, next to the same merge written in
# awk; "nothing" is timed next to cat of both files. The runs alternate between the programs
# and the best of them counts (the awk merge of the largest size runs once). Peak memory
# (getrusage) is set against the two files' size. ZKSETUP's results are checked: against the
# awk merge, lf and cr-inside against crlf, big-group against the expected file, nothing for
# an untouched file.
# Usage: tools/bench-setup.sh [runs]   (default 5)
#   ZK_BENCH_GROUPS="10000 100000"   fewer sizes;  ZK_BENCH_SHAPES="crlf nothing"  fewer shapes
#   ZK_BENCH_PROGRAM=path            another ZKSETUP (an older build) in place of this tree's
set -euo pipefail
cd "$(dirname "$0")/.."
runs=${1:-5}

tools/install-deps.sh >/dev/null
cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DZK_TESTS=OFF -DZK_BENCHMARKS=ON >/dev/null
cmake --build build/bench --target ZKSETUP bench_run 2> >(grep -v 'GLOB mismatch' >&2) >/dev/null
program=${ZK_BENCH_PROGRAM:-$PWD/build/bench/bin/ZKSETUP}
bench_run=$PWD/build/bench/bin/bench_run
awk_name=$(basename "$(readlink -f "$(command -v awk)")")

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# The crlf pair of `groups` groups; $3 is the line end.
generate_pair() {
    local groups=$1 dir=$2 end=$3
    awk -v n="$groups" -v e="$end" 'BEGIN {
        for (g = 0; g < n; g++) {
            for (i = 0; i < 6; i++) printf "Group%d.Key%d=standard value %d of the group %d%s", g, i, i, g, e
            printf "Group%d..Item=first entry of the menu, EDIT.EXE%s", g, e
            printf "Group%d..Item=second entry of the menu, VIEW.EXE%s", g, e
        }
    }' >"$dir/standard"
    awk -v n="$groups" -v e="$end" 'BEGIN {
        for (g = 0; g < n; g++) {
            if (g % 4 == 3) continue
            for (i = 0; i < 5; i++) printf "Group%d.Key%d=the user'"'"'s own value %d in %d%s", g, i, i, g, e
            printf "Group%d..Item=second entry of the menu, VIEW.EXE%s", g, e
            printf "Group%d.Own0=kept as the user wrote it%sGroup%d.Own1=also the user'"'"'s%s", g, e, g, e
        }
    }' >"$dir/user"
}

# The case's files in $dir: user, standard, and expected (the merged file) where it is known
# without a merge.
generate() {
    local shape=$1 groups=$2 dir=$3 lines=$(($2 * 10))
    mkdir -p "$dir"
    case $shape in
    crlf | nothing) generate_pair "$groups" "$dir" '\r\n' ;;
    lf) generate_pair "$groups" "$dir" '\n' ;;
    cr-inside)
        generate_pair "$groups" "$dir" '\r\n'
        # "the\r user's" reads as "the user's": the merged file is crlf's.
        awk -v g="Group$((groups / 2)).Key0=the" 'index($0, g " ") == 1 { sub(/=the /, "=the\r ") } { print }' \
            "$dir/user" >"$dir/user.cr" && mv "$dir/user.cr" "$dir/user"
        ;;
    big-group)
        awk -v n="$lines" 'BEGIN { for (i = 0; i < n; i++) printf "Menu..Item=entry %d of the long menu, RUN.EXE /option\r\n", i }' \
            >"$dir/standard"
        awk -v n="$lines" 'BEGIN { for (i = 0; i < n; i++) if (i % 4 != 3) printf "Menu..Item=entry %d of the long menu, RUN.EXE /option\r\n", i }' \
            >"$dir/user"
        cp "$dir/user" "$dir/expected"
        awk -v n="$lines" 'BEGIN { for (i = 3; i < n; i += 4) printf "Menu..Item=entry %d of the long menu, RUN.EXE /option\r\n", i }' \
            >>"$dir/expected"
        ;;
    esac
}

# The merge in awk, as directly as it can be written: groups and items in arrays, matched by
# key (or by key and value for keys that start with ".", a missing "=" being the empty
# value), empty lines of the standard file left out, the result in the same order.
awk_merge='
function split_line(line,    p, rest, e) {
    p = index(substr(line, 2), ".")
    if (p == 0) { group = line; id = "\001"; return }
    group = substr(line, 1, p)
    rest = substr(line, p + 2)
    e = index(rest, "=")
    if (substr(rest, 1, 1) == ".") id = (e == 0) ? rest "=" : rest
    else id = (e == 0) ? rest : substr(rest, 1, e - 1)
}
{ sub(/\r$/, "") }
FNR == NR {
    if ($0 == "") next
    split_line($0)
    if (!(group in scount)) { sorder[ns++] = group; scount[group] = 0 }
    sline[group, scount[group]] = $0; sid[group, scount[group]++] = id
    next
}
{
    split_line($0)
    if (!(group in ucount)) { uorder[nu++] = group; ucount[group] = 0 }
    uline[group, ucount[group]++] = $0
    have[group, id] = 1
}
END {
    for (s = 0; s < ns; s++) {
        g = sorder[s]
        if (!(g in ucount)) { print path " : new : " g " group"; continue }
        for (i = 0; i < scount[g]; i++) {
            if ((g, sid[g, i]) in have) continue
            have[g, sid[g, i]] = 1
            extra[g, xcount[g]++] = sline[g, i]
            print path " : new : " sline[g, i]
        }
    }
    for (u = 0; u < nu; u++) {
        g = uorder[u]
        for (i = 0; i < ucount[g]; i++) printf "%s\r\n", uline[g, i] > out
        for (i = 0; i < xcount[g]; i++) printf "%s\r\n", extra[g, i] > out
    }
    for (s = 0; s < ns; s++) {
        g = sorder[s]
        if (g in ucount) continue
        for (i = 0; i < scount[g]; i++) printf "%s\r\n", sline[g, i] > out
    }
}'

# One run of one way of merging in a fresh copy of the case; $1 names it, $2 is the case dir.
# Prints seconds and peak KiB.
run_once() {
    local how=$1 dir=$2 run=$2/run size
    rm -rf "$run" && mkdir "$run"
    cp "$dir/user" "$run/ZK.DEF"
    cp "$dir/standard" "$run/ZK_DEF.STD"
    for kind in PRF MNU; do printf 'Hi.Beep=YES\r\n' | tee "$run/ZK.$kind" >"$run/ZK_$kind.STD"; done
    cp "$program" "$run/ZKSETUP"
    size=$(stat -c %s "$dir/merged")
    sync
    case $how in
    # The report in the UTF-8 locale (converted from Shift-JIS) and as the bytes it is (C).
    zksetup) LC_ALL=C.UTF-8 "$bench_run" measure "$run/report" "$run/ZKSETUP" ;;
    zksetup-c) LC_ALL=C "$bench_run" measure "$run/report" "$run/ZKSETUP" ;;
    floor | floor-mmap) "$bench_run" measure /dev/null "$bench_run" "$how" "$run/ZK.DEF" "$size" \
        "$run/ZK.DEF" "$run/ZK_DEF.STD" ;;
    cp) "$bench_run" measure /dev/null sh -c 'cp "$1" "$1.copy" && cp "$2" "$2.copy"' sh "$run/ZK.DEF" "$run/ZK_DEF.STD" ;;
    cat) "$bench_run" measure /dev/null cat "$run/ZK.DEF" "$run/ZK_DEF.STD" ;;
    awk) "$bench_run" measure "$run/report" awk -v path="$run/ZK.DEF" -v out="$run/ZK.DEF.awk" "$awk_merge" \
        "$run/ZK_DEF.STD" "$run/ZK.DEF" ;;
    esac
    if [[ $how == zksetup ]]; then cp "$run/ZK.DEF" "$dir/zksetup.out" && cp "$run/report" "$dir/report.utf8"; fi
    if [[ $how == zksetup-c ]]; then cp "$run/report" "$dir/report.c"; fi
    if [[ $how == awk ]]; then cp "$run/ZK.DEF.awk" "$dir/awk.out"; fi
}

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else printf "-" }'; }
less() { awk -v a="$1" -v b="$2" 'BEGIN { exit !(a < b) }'; }

declare -A best peak report_lines
# Alternating rounds: each way of merging once a round, the best time (and that run's peak
# memory) kept.
measure_case() {
    local key=$1 dir=$2 count=$3 how seconds kib r
    shift 3
    for how in "$@"; do best[$key,$how]="" peak[$key,$how]=""; done
    for ((r = 0; r < count; r++)); do
        for how in "$@"; do
            # Not read from a process substitution, which would not wait for run_once's end.
            read -r seconds kib <<<"$(run_once "$how" "$dir")"
            if [[ -z ${best[$key,$how]} ]] || less "$seconds" "${best[$key,$how]}"; then
                best[$key,$how]=$seconds peak[$key,$how]=$kib
            fi
        done
    done
}

fail() {
    echo "bench-setup: $*" >&2
    exit 1
}

shapes=${ZK_BENCH_SHAPES:-crlf lf cr-inside big-group nothing}
sizes=${ZK_BENCH_GROUPS:-10000 100000 1000000}
echo "ZKSETUP: $program; $(nproc) cores, $(awk '/MemTotal/ { printf "%.0f GiB", $2 / 1048576 }' /proc/meminfo);" \
    "$(df -T "$work" | awk 'NR == 2 { print $2 }') in $work; awk is $awk_name; best of $runs"
printf '%-10s %8s %9s %8s %8s %8s %7s %8s %8s %7s %8s %8s %8s\n' shape groups lines input_MB ZKSETUP peak_MB \
    peak/in floor floor_mm ZK/mmap cp_cat awk awk/ZK
for shape in $shapes; do
    for groups in $sizes; do
        key=$shape,$groups
        dir=$work/$key
        generate "$shape" "$groups" "$dir"
        if [[ $shape == nothing ]]; then
            # The user's file is the crlf merge's result, which ZKSETUP makes once.
            cp "$dir/user" "$dir/merged"
            run_once zksetup "$dir" >/dev/null
            mv "$dir/zksetup.out" "$dir/user"
            cp "$dir/user" "$dir/merged"
            measure_case "$key" "$dir" "$runs" cat zksetup
            cmp -s "$dir/zksetup.out" "$dir/user" || fail "$key: the file was rewritten"
            grep -q ' : none update' "$dir/run/report" || fail "$key: no 'none update'"
        else
            # The floors write as much as the merge does: the merged size comes first.
            if [[ -f $dir/expected ]]; then cp "$dir/expected" "$dir/merged"; else cp "$dir/user" "$dir/merged"; fi
            run_once zksetup "$dir" >/dev/null
            cp "$dir/zksetup.out" "$dir/merged"
            if [[ $shape == crlf ]]; then
                measure_case "$key" "$dir" "$runs" zksetup zksetup-c floor floor-mmap cp
                # An ASCII report reads the same in both locales.
                cmp -s "$dir/report.utf8" "$dir/report.c" || fail "$key: the report differs between C.UTF-8 and C"
                report_lines[$groups]=$(grep -c ' : new : ' "$dir/report.c")
            else
                measure_case "$key" "$dir" "$runs" zksetup floor floor-mmap cp
            fi
            if [[ $shape == crlf ]]; then
                count=$runs
                if [[ $groups -ge 1000000 ]]; then count=1; fi
                measure_case "$key" "$dir" "$count" awk
                cmp -s "$dir/zksetup.out" "$dir/awk.out" || fail "$key: ZKSETUP and the awk merge disagree"
                cp "$dir/zksetup.out" "$work/crlf-$groups.out"
            elif [[ $shape == big-group ]]; then
                cmp -s "$dir/zksetup.out" "$dir/expected" || fail "$key: not the expected file"
            elif [[ -f $work/crlf-$groups.out ]]; then
                cmp -s "$dir/zksetup.out" "$work/crlf-$groups.out" || fail "$key: not crlf's merged file"
            fi
        fi
        input=$(($(stat -c %s "$dir/user") + $(stat -c %s "$dir/standard")))
        lines=$(($(wc -l <"$dir/user") + $(wc -l <"$dir/standard")))
        z=${best[$key,zksetup]}
        if [[ $shape == nothing ]]; then
            floor=- floor_mm=- vs_mmap=- peer=${best[$key,cat]}
        else
            floor=${best[$key,floor]} floor_mm=${best[$key,floor-mmap]} peer=${best[$key,cp]}
            vs_mmap=$(ratio "$z" "$floor_mm")x
        fi
        awk_s=${best[$key,awk]:--} awk_ratio=-
        if [[ $awk_s != - ]]; then awk_ratio=$(ratio "$awk_s" "$z")x; fi
        printf '%-10s %8s %9s %8s %8s %8s %7s %8s %8s %7s %8s %8s %8s\n' "$shape" "$groups" "$lines" \
            "$(ratio "$input" 1048576)" "$z" "$(ratio "${peak[$key,zksetup]}" 1024)" \
            "$(ratio "$((peak[$key,zksetup] * 1024))" "$input")x" "$floor" "$floor_mm" "$vs_mmap" \
            "$peer" "$awk_s" "$awk_ratio"
        rm -rf "$dir"
    done
done
echo "cp_cat: cp of both files; for 'nothing', cat of both files. floor: read into buffers; floor_mm: mapped."
# The report's conversion: the crlf merge in the UTF-8 locale (ZKSETUP above) beside the same
# merge under C, where the report goes out as the bytes it is.
for groups in $sizes; do
    key=crlf,$groups
    if [[ -n ${best[$key,zksetup-c]:-} ]]; then
        echo "report in C.UTF-8 / C, crlf $groups groups (${report_lines[$groups]} report lines):" \
            "${best[$key,zksetup]} s / ${best[$key,zksetup-c]} s = $(ratio "${best[$key,zksetup]}" "${best[$key,zksetup-c]}")x (wanted: at most 1.05x)"
    fi
done
# Growth per tenfold of the size (linear is 10).
for shape in $shapes; do
    previous="" line=""
    for groups in $sizes; do
        t=${best[$shape,$groups,zksetup]:-}
        if [[ -n $previous && -n $t ]]; then line+=" ${previous_groups}->${groups}: $(ratio "$t" "$previous")"; fi
        previous=$t previous_groups=$groups
    done
    if [[ -n $line ]]; then echo "growth $shape:$line"; fi
done
