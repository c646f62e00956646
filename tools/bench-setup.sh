#!/bin/bash
# Measures ZKSETUP on large settings files: 10,000 and 100,000 groups of 10 items, the user's
# file and the standard file overlapping in part. Each case is timed next to cp of the same
# two files and next to the same merge written in awk; the best of several runs counts.
# Usage: tools/bench-setup.sh [runs]   (default 5)
set -euo pipefail
cd "$(dirname "$0")/.."
runs=${1:-5}

cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DZK_TESTS=OFF >/dev/null
cmake --build build/bench --target ZKSETUP 2> >(grep -v 'GLOB mismatch' >&2) >/dev/null
program=$PWD/build/bench/bin/ZKSETUP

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
# key (or by key and value for keys that start with "."), the result in the same order.
awk_merge='
function split_line(line,    p, rest, e) {
    p = index(substr(line, 2), ".")
    if (p == 0) { group = line; id = "\001"; return }
    group = substr(line, 1, p)
    rest = substr(line, p + 2)
    e = index(rest, "=")
    id = (substr(rest, 1, 1) == "." || e == 0) ? rest : substr(rest, 1, e - 1)
}
{ sub(/\r$/, "") }
FNR == NR {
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

now() { date +%s%N; }

# Best time in seconds of `runs` runs of one way of merging; $1 names it, $2 the case dir.
best_of() {
    local how=$1 dir=$2 best="" start end
    for ((r = 0; r < runs; r++)); do
        rm -rf "$dir/run" && mkdir "$dir/run"
        cp "$dir/user" "$dir/run/ZK.DEF"
        cp "$dir/standard" "$dir/run/ZK_DEF.STD"
        for kind in PRF MNU; do printf 'Hi.Beep=YES\r\n' | tee "$dir/run/ZK.$kind" >"$dir/run/ZK_$kind.STD"; done
        cp "$program" "$dir/run/ZKSETUP"
        sync
        start=$(now)
        case $how in
        zksetup) "$dir/run/ZKSETUP" >"$dir/run/report" ;;
        cp) cp "$dir/run/ZK.DEF" "$dir/run/ZK.DEF.copy" && cp "$dir/run/ZK_DEF.STD" "$dir/run/ZK_DEF.copy" ;;
        awk) awk -v path="$dir/run/ZK.DEF" -v out="$dir/run/ZK.DEF.awk" "$awk_merge" \
            "$dir/run/ZK_DEF.STD" "$dir/run/ZK.DEF" >"$dir/run/report" ;;
        esac
        end=$(now)
        if [[ $how == zksetup ]]; then cp "$dir/run/ZK.DEF" "$dir/zksetup.out"; fi
        if [[ $how == awk ]]; then cp "$dir/run/ZK.DEF.awk" "$dir/awk.out"; fi
        local t=$((end - start))
        if [[ -z $best || $t -lt $best ]]; then best=$t; fi
    done
    awk -v ns="$best" 'BEGIN { printf "%.4f", ns / 1e9 }'
}

declare -A seconds
printf '%-8s %10s %10s %10s %10s %12s\n' groups lines ZKSETUP cp awk awk/ZKSETUP
for groups in 10000 100000; do
    dir=$work/$groups
    generate "$groups" "$dir"
    for how in zksetup cp awk; do seconds[$how,$groups]=$(best_of "$how" "$dir"); done
    if ! cmp -s "$dir/zksetup.out" "$dir/awk.out"; then
        echo "bench-setup: ZKSETUP and the awk merge disagree for $groups groups" >&2
        exit 1
    fi
    lines=$(($(wc -l <"$dir/user") + $(wc -l <"$dir/standard")))
    printf '%-8s %10s %10s %10s %10s %12s\n' "$groups" "$lines" "${seconds[zksetup,$groups]}" \
        "${seconds[cp,$groups]}" "${seconds[awk,$groups]}" \
        "$(awk -v a="${seconds[awk,$groups]}" -v z="${seconds[zksetup,$groups]}" 'BEGIN { printf "%.1fx", a / z }')"
done
awk -v big="${seconds[zksetup,100000]}" -v small="${seconds[zksetup,10000]}" \
    'BEGIN { printf "ZKSETUP 100k/10k: %.1f (linear is 10)\n", big / small }'
