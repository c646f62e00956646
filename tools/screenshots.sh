#!/bin/bash
# Makes the pictures in examples/screenshots/ from the programs' real screens: builds the
# programs, runs each in a detached 80x25 tmux session, drives it with keys, reads the screen
# back with its colours (tmux capture-pane), turns it into HTML (aha) and photographs that
# with headless Chromium. The text of every screen that README shows goes to
# build/screens/text/. Rerun it after any change to the screens.
# The settings folder that the screens show is a neutral /home/user/zk: the script runs in
# a mount namespace of its own (unshare, as root) with an empty /home, so nothing of the
# machine's /home is touched or shown.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
if [[ -z ${ZK_SCREENS_NAMESPACE:-} ]]; then
  if [[ $(id -u) -ne 0 ]]; then
    echo "screenshots: run as root (for the packages and the mount namespace)" >&2
    exit 1
  fi
  if [[ $root == /home || $root == /home/* ]]; then
    echo "screenshots: the checkout is under /home, which the namespace hides; use another" >&2
    exit 1
  fi
  exec unshare --mount --propagation private env ZK_SCREENS_NAMESPACE=1 bash "$0" "$@"
fi
mount -t tmpfs -o mode=0755 tmpfs /home
out=$root/examples/screenshots
build=$root/build/screens
work=/home/user/zk
text=$build/text
cols=80
rows=25
# Noto Sans Mono CJK draws ASCII half an em wide and kanji a whole em: 20px gives 10px cells.
font_px=20
cell_w=10
cell_h=24
width=$((cols * cell_w))
height=$((rows * cell_h))
wait_limit=15

tools/install-deps.sh tmux aha chromium fonts-noto-cjk

cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DZK_TESTS=OFF >/dev/null
cmake --build "$build" --target ZKCUSTOM ZKSETUP saver_program -j "$(nproc)" >/dev/null

# The settings folder: the example standard files and an older file of the user's.
mkdir -p "$work" "$build/html" "$text" "$out"
rm -f "$text"/*
cp examples/*.STD examples/user/ZK.DEF "$work/"

# A server of our own, without the user's tmux configuration, so nothing else is touched.
export LANG=C.UTF-8 LC_ALL=C.UTF-8
socket=zk-screens-$$
# The last screen of a program (a closing screen, a report) stays to be read.
printf 'set -g remain-on-exit on\nset -g status off\n' >"$build/tmux.conf"
tmx() { tmux -L "$socket" -f "$build/tmux.conf" "$@"; }
saver_pid=

cleanup() {
  # The saver is a lock: it must not be left running when the terminal stays up.
  if [[ -n $saver_pid ]] && kill -0 "$saver_pid" 2>/dev/null; then
    kill -TERM "$saver_pid" 2>/dev/null || true
  fi
  tmx kill-server 2>/dev/null || true
  rm -f "${TMUX_TMPDIR:-/tmp}/tmux-$(id -u)/$socket"
}
trap cleanup EXIT
# A signal ends the script through its exit, so the sessions and the saver go too.
trap 'exit 130' INT
trap 'exit 143' TERM HUP

start_session() { # name command [args...]
  local name=$1
  shift
  tmx new-session -d -s "$name" -x "$cols" -y "$rows" -e LANG=C.UTF-8 -e LC_ALL=C.UTF-8 "$@"
  tmx set-option -t "$name" status off
  local size
  size=$(tmx display-message -p -t "$name" '#{pane_width}x#{pane_height}')
  if [[ $size != "${cols}x${rows}" ]]; then
    echo "screenshots: session $name is $size, not ${cols}x${rows}" >&2
    exit 1
  fi
}

screen_text() { tmx capture-pane -p -t "$1"; }

# The screen's text, trailing blank rows dropped, for README.
keep_text() { # session name
  screen_text "$1" | grep -v '^Pane is dead' | sed -e :a -e '/^\n*$/{$d;N;ba' -e '}' >"$text/$2.txt"
  echo "screenshots: $text/$2.txt"
}

# Waits until the screen holds the text and has stopped changing (two equal reads in a row).
wait_for() { # session text
  local name=$1 text=$2 deadline=$((SECONDS + wait_limit)) last='' now
  while ((SECONDS < deadline)); do
    now=$(tmx capture-pane -e -p -t "$name" 2>/dev/null) || now=
    if [[ -n $now && $now == "$last" ]] && grep -qF -- "$text" <<<"$(screen_text "$name")"; then
      return 0
    fi
    last=$now
    sleep 0.1
  done
  echo "screenshots: no \"$text\" on the screen of $name after ${wait_limit}s; the screen:" >&2
  screen_text "$name" >&2 || true
  exit 1
}

# Only the text matters here: the saver's screen never stands still.
wait_for_text() { # session text
  local name=$1 text=$2 deadline=$((SECONDS + wait_limit))
  while ((SECONDS < deadline)); do
    grep -qF -- "$text" <<<"$(screen_text "$name")" && return 0
    sleep 0.1
  done
  echo "screenshots: no \"$text\" on the screen of $name after ${wait_limit}s; the screen:" >&2
  screen_text "$name" >&2 || true
  exit 1
}

wait_for_end() { # session
  local deadline=$((SECONDS + wait_limit))
  while ((SECONDS < deadline)); do
    [[ $(tmx display-message -p -t "$1" '#{pane_dead}' 2>/dev/null || echo 1) == 1 ]] && return 0
    sleep 0.1
  done
  echo "screenshots: $1 did not end after ${wait_limit}s" >&2
  exit 1
}

page_style() {
  cat <<EOF
<style>
html, body { margin: 0; padding: 0; background: black; }
body { position: relative; width: ${width}px; height: ${height}px; overflow: hidden; }
pre { margin: 0; font: ${font_px}px/${cell_h}px "Noto Sans Mono CJK JP", monospace;
      font-kerning: none; font-variant-ligatures: none; white-space: pre; }
/* Blocks of one row's height, so a reverse or coloured background fills the whole cell. */
pre span { display: inline-block; height: ${cell_h}px; vertical-align: top; }
/* Every character beyond ASCII gets the cells the terminal gave it, whatever its glyph. */
pre span.w1, pre span.w2 { display: inline-flex; justify-content: center; }
pre span.w1 { width: ${cell_w}px; }
pre span.w2 { width: $((2 * cell_w))px; }
.cursor { position: absolute; width: ${cell_w}px; height: 3px; background: white; }
</style>
EOF
}

# Makes each row's spans open and close within the row, and sizes the characters beyond ASCII
# as the terminal did (East Asian wide and full-width: two cells; the rest: one).
fit_cells() {
  perl -CSD -ne '
    BEGIN { @open = (); $in = 0 }
    if (!$in) { print; $in = 1 if /<pre>/; next }
    if (m{^</pre>}) { print; $in = 0; next }
    chomp;
    my $row = join "", @open;
    for my $piece (split /(<[^>]*>)/) {
      if ($piece =~ /^<span/) { push @open, $piece; $row .= $piece }
      elsif ($piece =~ m{^</span>}) { pop @open; $row .= $piece }
      else {
        $piece =~ s{([^\x00-\x7f])}{
          my $c = $1;
          "<span class=\"" . ($c =~ /[\p{Ea=W}\p{Ea=F}]/ ? "w2" : "w1") . "\">$c</span>"
        }ge;
        $row .= $piece;
      }
    }
    print $row, "</span>" x @open, "\n";
  '
}

shoot() { # session picture-name
  local name=$1 picture=$2 html=$build/html/$2.html cursor
  keep_text "$name" "$picture"
  cursor=$(tmx display-message -p -t "$name" '#{cursor_flag} #{cursor_x} #{cursor_y}')
  tmx capture-pane -e -p -t "$name" >"$build/html/$picture.ans"
  aha --black --stylesheet --no-xml --title "$picture" <"$build/html/$picture.ans" |
    fit_cells >"$html.body"
  {
    sed -n '1,/<\/head>/{/<\/head>/!p}' "$html.body"
    page_style
    echo '</head>'
    sed '1,/<\/head>/d' "$html.body" | sed '/<\/body>/,$d'
    read -r flag x y <<<"$cursor"
    if [[ $flag == 1 ]]; then
      echo "<div class=\"cursor\" style=\"left: $((x * cell_w))px; top: $(((y + 1) * cell_h - 4))px\"></div>"
    fi
    echo '</body></html>'
  } >"$html"
  local profile
  profile=$(mktemp -d "$build/chromium.XXXXXX")
  local browser=(chromium --headless --disable-gpu --disable-quic --no-first-run
    --disable-background-networking --disable-component-update --disable-sync
    --user-data-dir="$profile" --hide-scrollbars --force-device-scale-factor=1
    --window-size="$width,$height" --screenshot="$out/$picture.png")
  if [[ $(id -u) -eq 0 ]]; then
    browser+=(--no-sandbox)
  fi
  if ! "${browser[@]}" "file://$html" >"$build/chromium.log" 2>&1; then
    echo "screenshots: chromium failed on $html:" >&2
    cat "$build/chromium.log" >&2
    exit 1
  fi
  rm -rf "$profile"
  check_png "$out/$picture.png"
  echo "screenshots: $out/$picture.png"
}

# The picture must be the grid exactly: another size means a margin or a cut-off row.
check_png() {
  local size
  size=$(od -An -tu1 -j16 -N8 "$1" | awk '{ printf "%dx%d", $3 * 256 + $4, $7 * 256 + $8 }')
  if [[ $size != "${width}x${height}" ]]; then
    echo "screenshots: $1 is $size, not ${width}x${height}" >&2
    exit 1
  fi
}

# ZKSETUP merges the example files into the user's older ZK.DEF and copies the rest, then
# finds nothing more to add; as a user of the installed package types it.
# (tmux hands its command to a shell as one line: the command is a script of its own.)
cat >"$build/report.sh" <<EOF
printf '\$ ZKSETUP --folder ~/zk; echo status \$?\\n'
"$build/bin/ZKSETUP" --folder "$work"; echo status \$?
EOF
report() { # session-name
  start_session "$1" bash "$build/report.sh"
  wait_for_end "$1"
  # With what scrolled into the history, if anything did.
  tmx capture-pane -p -S - -t "$1" | grep -v '^Pane is dead' |
    sed -e :a -e '/^\n*$/{$d;N;ba' -e '}' >"$text/$1.txt"
  echo "screenshots: $text/$1.txt"
  tmx kill-session -t "$1"
}
report zksetup-report
report zksetup-again

# ZKCUSTOM on ZK.PRF, in the order README shows it: the group menu, the item menu of Hi, the
# colour list of Hi.Color (the highlight on its value), the save question after a new
# colour, the text screen of Status.Title after a substitution, the closing screen.
zkcustom=("$build/bin/ZKCUSTOM" --folder "$work" P)
start_session custom "${zkcustom[@]}"
wait_for custom ' Status'
shoot custom zkcustom-groups
tmx send-keys -t custom Enter
wait_for custom 'Hi の項目を選択して下さい'
keep_text custom zkcustom-items
tmx send-keys -t custom Down Down Down Down Down Down Down Down Enter
wait_for custom 'WHITE  （白）'
shoot custom zkcustom-colours
tmx send-keys -t custom Up Enter
wait_for custom 'Hi の項目を選択して下さい'
tmx send-keys -t custom Escape
wait_for custom '保存しますか？'
keep_text custom zkcustom-save
# Not saved: the files stay as ZKSETUP left them.
tmx send-keys -t custom Down Enter
wait_for custom 'カスタマイズするグループを選択して下さい'
tmx send-keys -t custom Down Down Down Enter
wait_for custom ' Title '
tmx send-keys -t custom Down Enter
wait_for custom ' 変更: ＺＫ メニュー'
tmx send-keys -t custom -l '/メニュー/ランチャ/'
tmx send-keys -t custom Enter
wait_for custom ' 変更: ＺＫ ランチャ'
shoot custom zkcustom-text
tmx send-keys -t custom Enter
wait_for custom 'Status の項目を選択して下さい'
tmx send-keys -t custom Escape
wait_for custom '保存しますか？'
tmx send-keys -t custom Down Enter
wait_for custom 'カスタマイズするグループを選択して下さい'
tmx send-keys -t custom Escape
wait_for_end custom
keep_text custom zkcustom-closing
tmx kill-session -t custom

# saver as a lock: some seconds of the star and its wanderers, then the prompt after the
# first three letters of the password (the key that brings the prompt up is typed into it).
start_session saver "$build/bin/saver" -k secret
saver_pid=$(tmx display-message -p -t saver '#{pane_pid}')
wait_for_text saver '*'
sleep 10 &
wait $!
shoot saver saver-animation
tmx send-keys -t saver -l sec
wait_for_text saver 'Password>***_'
shoot saver saver-password
tmx send-keys -t saver -l ret
tmx send-keys -t saver Enter
wait_for_end saver
tmx kill-session -t saver
