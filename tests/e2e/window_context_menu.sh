#!/usr/bin/env bash
# The web view's own menu in the real application window: the program started as scripts/run
# starts it, a right-click on the log-in form's e-mail field, then a user logged in and a
# right-click on a sidebar link and one on the page's empty background, each menu read back from
# the screen (OCR). The menu may edit, copy and, in a development build, inspect; it must offer
# nothing that leaves the page, reloads it or downloads: no "Open Link" (here or in a new window),
# no "Download Linked File", no "Back", "Forward", "Stop" or "Reload". A build without developer
# extras shows no menu at all on the background.
#
#   tests/e2e/window_context_menu.sh BIN_DIR     (BIN_DIR holds ostrilo and ostrilo-devbackend)
#
# Uses $DISPLAY, or a private Xvfb when it is unset. The screenshot of each open menu, the last
# screenshot, its OCR text and the programs' output are kept in tests/e2e/artifacts/. Exits 0
# when the test passes or is skipped (a build without the window, a build for another backend,
# the backend's port taken), 1 otherwise.
set -uo pipefail

name="window context menu"
evidence="window_context_menu"
source "$(dirname "$0")/window_common.sh"

# Every item of the web view's stock menus that loads, reloads or saves something.
leaving=("Open Link" "New Window" "Download" "Back" "Forward" "Stop" "Reload")

# The open menu: a surface of its own beside the window (GTK names it after the program), or
# nothing.
menu_window() {
    xdotool search --onlyvisible --name '^ostrilo$' 2>/dev/null | grep -vxF "$window" | head -n 1
}

# The menu's words, read from its own surface enlarged for OCR, into words.txt.
read_menu() {
    import -window "$1" "$scratch/menu.png" 2>/dev/null || return 1
    convert "$scratch/menu.png" -resize 300% "$scratch/menu.png" 2>/dev/null || return 1
    tesseract "$scratch/menu.png" "$scratch/words" txt tsv >/dev/null 2>&1 || return 1
}

# Right-clicks window point X Y and reads the menu that opens: every text in EXPECTED must be in
# it, no item that leaves the page. With nothing expected, no menu may open at all. STEP names the
# screenshot kept.
check_menu() {
    local x=$1 y=$2 step=$3 what=$4 text menu=
    shift 4
    local -a expected=("$@")
    [[ -z "$(menu_window)" ]] || fail "a menu is open before the right-click on $what"

    xdotool mousemove --window "$window" "$x" "$y" click 3
    local deadline=$((SECONDS + 5))
    while ((SECONDS < deadline)); do
        kill -0 "$app_pid" 2>/dev/null || fail "ostrilo ended after the right-click on $what"
        menu=$(menu_window)
        [[ -n "$menu" ]] && break
        sleep 0.2
    done
    if ((${#expected[@]} == 0)); then
        [[ -z "$menu" ]] || { read_menu "$menu"; fail "a menu opened on $what: $(window_text)"; }
        say "no menu on $what"
        return 0
    fi
    [[ -n "$menu" ]] || fail "no menu opened on $what"
    # The surface is mapped before its items are drawn: read it until the expected ones are there.
    local missing=
    deadline=$((SECONDS + 5))
    while ((SECONDS < deadline)); do
        missing=
        if read_menu "$menu"; then
            for text in "${expected[@]}"; do seen "$text" || { missing=$text; break; }; done
            [[ -z "$missing" ]] && break
        else
            missing="${expected[0]}"
        fi
        sleep 0.2
    done
    mkdir -p "$artifacts" && cp "$scratch/menu.png" "$artifacts/$evidence.$step.png"
    [[ -z "$missing" ]] || fail "the menu of $what has no \"$missing\"; it reads: $(window_text)"
    for text in "${leaving[@]}"; do
        ! seen "$text" || fail "the menu of $what offers \"$text\"; it reads: $(window_text)"
    done
    say "the menu of $what reads: $(window_text)"
    xdotool key Escape
    for _ in $(seq 25); do [[ -z "$(menu_window)" ]] && break; sleep 0.2; done
    [[ -z "$(menu_window)" ]] || fail "the menu of $what did not close on Escape"
}

window_setup "$@"
# Someone else's backend (scripts/run's, with a user's data) is never written to.
port_answers && skip "something already listens on 127.0.0.1:$port, the port this build's backend address names"
# Developer extras, and with them "Inspect Element", exist only in builds without NDEBUG.
inspect=("Inspect Element")
[[ "$(setting CMAKE_BUILD_TYPE)" =~ ^(Release|RelWithDebInfo|MinSizeRel)$ ]] && inspect=()

window_start
start_backend_with_user
start_app
# The log-in form's e-mail field keeps the editing items.
focus_login_email
read -r left top _ height < <(word_box "Email")
check_menu $((left + 20)) $((top + height + 27)) field "the e-mail field" "Select All" "${inspect[@]}"
log_in

# The sidebar's "Dashboard" link, in the middle of its word.
read -r left top width height < <(word_box "Dashboard")
[[ -n "${left:-}" ]] || fail "no \"Dashboard\" link on the screen: $(window_text)"
check_menu $((left + width / 2)) $((top + height / 2)) link "a sidebar link" "Copy Link" "${inspect[@]}"
# Below the dashboard's buttons nothing is drawn: the page's background.
check_menu 800 740 background "the page's background" "${inspect[@]}"

# The page is still the one the user was on.
look || fail "no screenshot of the window"
seen "Welcome, $email" || fail "the dashboard is gone after the menus; the window reads: $(window_text)"
pass
