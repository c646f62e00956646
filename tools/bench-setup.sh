#!/bin/bash
# Measures ZKSETUP on large settings files: 10,000, 100,000 and 1,000,000 groups of 10 items,
# the user's file and the standard file overlapping in part. Each case is timed next to a
# floor program (tools/bench_run.cpp: read both files whole, write a result of the merged
# size, fsync, rename, fsync the folder), next to cp of the same two files and next to the
# same merge written in awk; the best of several runs counts (the awk merge of 1,000,000
# groups runs once). Peak memory (getrusage) is set against the two files' size.
# Usage: tools/bench-setup.sh [runs]   (default 5; ZK_BENCH_GROUPS="10000 100000" for fewer sizes)
set -euo pipefail
cd "$(dirname "$0")/.."
runs=${1:-5}

tools/install-deps.sh >/dev/null
cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DZK_TESTS=OFF -DZK_BENCHMARKS=ON >/dev/null
cmake --build build/bench --target ZKSETUP bench_run 2> >(grep -v 'GLOB mismatch' >&2) >/dev/null
program=$PWD/build/bench/bin/ZKSETUP
bench_run=$PWD/build/bench/bin/bench_run

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Standard file: every group G<n> holds k0..k7 and two ".Item" lines. The user's file lacks
# every fourth group, and in the others k6, k7 and one ".Item" value, but has items of its
# own; so the merge adds groups and items.
generate() {
    local groups=$1 dir=$2
    mkdir -p "$dir"
    awk -v n="$groups" 'BEGIN {
        for (g = 0; g < n; g++) {
            for (i = 0; i < 8; i++) printf "G%d.k%d=standard %d\r\n", g, i, i
            printf "G%d..Item=first\r\nG%d..Item=second\r\n", g, g
        }
    }' >"$dir/standard"
    awk -v n="$groups" 'BEGIN {
        for (g = 0; g < n; g++) {
            if (g % 4 == 3) continue
            for (i = 0; i < 6; i++) printf "G%d.k%d=user %d\r\n", g, i, i
            printf "G%d..Item=second\r\nG%d.own0=u\r\nG%d.own1=u\r\nG%d.own2=u\r\n", g, g, g, g
        }
    }' >"$dir/user"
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
    local how=$1 dir=$2 run=$2/run
    rm -rf "$run" && mkdir "$run"
    cp "$dir/user" "$run/ZK.DEF"
    cp "$dir/standard" "$run/ZK_DEF.STD"
    for kind in PRF MNU; do printf 'Hi.Beep=YES\r\n' | tee "$run/ZK.$kind" >"$run/ZK_$kind.STD"; done
    cp "$program" "$run/ZKSETUP"
    sync
    case $how in
    zksetup) "$bench_run" measure "$run/report" "$run/ZKSETUP" ;;
    floor) "$bench_run" measure /dev/null "$bench_run" floor "$run/ZK.DEF" "$(stat -c %s "$dir/zksetup.out")" \
        "$run/ZK.DEF" "$run/ZK_DEF.STD" ;;
    cp) "$bench_run" measure /dev/null sh -c 'cp "$1" "$1.copy" && cp "$2" "$2.copy"' sh "$run/ZK.DEF" "$run/ZK_DEF.STD" ;;
    awk) "$bench_run" measure "$run/report" awk -v path="$run/ZK.DEF" -v out="$run/ZK.DEF.awk" "$awk_merge" \
        "$run/ZK_DEF.STD" "$run/ZK.DEF" ;;
    esac
    if [[ $how == zksetup ]]; then cp "$run/ZK.DEF" "$dir/zksetup.out"; fi
    if [[ $how == awk ]]; then cp "$run/ZK.DEF.awk" "$dir/awk.out"; fi
}

# The best time (and the peak memory of that run) of `count` runs.
best_of() {
    local count=$1 how=$2 dir=$3 best="" peak="" seconds kib
    for ((r = 0; r < count; r++)); do
        # Not read from a process substitution, which would not wait for run_once's end.
        read -r seconds kib <<<"$(run_once "$how" "$dir")"
        if [[ -z $best ]] || awk -v a="$seconds" -v b="$best" 'BEGIN { exit !(a < b) }'; then
            best=$seconds peak=$kib
        fi
    done
    echo "$best $peak"
}

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.1f", a / b }'; }

declare -A seconds peak
printf '%-8s %9s %8s %9s %8s %8s %8s %9s %9s %9s %7s %9s\n' groups lines input_MB ZKSETUP floor \
    ZK/floor cp awk awk/ZK peak_MB peak/in floor_MB
for groups in ${ZK_BENCH_GROUPS:-10000 100000 1000000}; do
    dir=$work/$groups
    generate "$groups" "$dir"
    # The floor writes as much as ZKSETUP does, so ZKSETUP goes first.
    for how in zksetup floor cp awk; do
        count=$runs
        if [[ $how == awk && $groups -ge 1000000 ]]; then count=1; fi
        read -r seconds[$how,$groups] peak[$how,$groups] <<<"$(best_of "$count" "$how" "$dir")"
    done
    if ! cmp -s "$dir/zksetup.out" "$dir/awk.out"; then
        echo "bench-setup: ZKSETUP and the awk merge disagree for $groups groups" >&2
        exit 1
    fi
    lines=$(($(wc -l <"$dir/user") + $(wc -l <"$dir/standard")))
    input=$(($(stat -c %s "$dir/user") + $(stat -c %s "$dir/standard")))
    z=${seconds[zksetup,$groups]}
    printf '%-8s %9s %8s %9s %8s %8s %8s %9s %9s %9s %7s %9s\n' "$groups" "$lines" \
        "$(ratio "$input" 1048576)" "$z" "${seconds[floor,$groups]}" \
        "$(ratio "$z" "${seconds[floor,$groups]}")x" "${seconds[cp,$groups]}" \
        "${seconds[awk,$groups]}" "$(ratio "${seconds[awk,$groups]}" "$z")x" \
        "$(ratio "${peak[zksetup,$groups]}" 1024)" "$(ratio "$((peak[zksetup,$groups] * 1024))" "$input")x" \
        "$(ratio "${peak[floor,$groups]}" 1024)"
    rm -rf "$dir/run" "$dir/awk.out"
done
growth() {
    if [[ -n ${seconds[zksetup,$1]:-} && -n ${seconds[zksetup,$2]:-} ]]; then
        echo "ZKSETUP $3: $(ratio "${seconds[zksetup,$2]}" "${seconds[zksetup,$1]}") (linear is 10)"
    fi
}
growth 10000 100000 100k/10k
growth 100000 1000000 1M/100k
