#!/usr/bin/env bash
# The real application window keeps its one document whatever the user does to a sidebar link: a
# user logged in, then a Ctrl+click, Shift+click, Alt+click and middle click on a sidebar link,
# and Ctrl+Enter and Shift+Enter on a sidebar link that has the keyboard's focus. After each act
# the window must still show the signed-in layout ("Signed in as" and the e-mail, never the log-in
# screen's "Welcome back") on the screen that the link names, and there must still be one window.
# Afterwards the page must still be answered and hear its events: a restore of an uploaded
# snapshot started from the Devices screen shows its progress lines.
#
#   tests/e2e/window_one_document.sh BIN_DIR
#
# Every act is tried and reported, also after one has failed (a user signed out is logged in
# again for the next act). Each act's report says how many navigations the window refused
# meanwhile (its log, at the shell's info level). Runs as root in namespaces of its own, as
# window_restore_away.sh does: a private 127.0.0.1 for the stand-in, and the fake macOS tools bound
# over /usr/local/bin for the window alone. Evidence is kept in tests/e2e/artifacts/
# window_one_document.*.
set -uo pipefail

name="window one document"
evidence="window_one_document"
source "$(dirname "$0")/window_common.sh"

in_private_namespaces "$@"

window_setup "$1"
window_start
start_backend_with_user

# ---- the pretend Mac and its uploaded snapshot -------------------------------------------------
device_name="Kept MacBook"
start_pretend_mac_window KAVENOR_LOG=shell=info

# The words that tell each screen apart.
declare -A screen_text=([Dashboard]="Welcome, $email" [Devices]="Machines" [Restore]="Live progress" [Settings]="Appearance")
# The sidebar's links, in the order in which Tab reaches them.
declare -A link_tabs=([Dashboard]=1 [Devices]=2 [Restore]=3 [Settings]=4)
visible_windows() { xdotool search --onlyvisible --name '.' 2>/dev/null | wc -l; }
refusals() { grep -c 'refused' "$scratch/ostrilo.log"; }

# Back on the dashboard by a plain click, signed in (logged in again if an act signed the user out).
to_dashboard() {
    look || fail "no screenshot of the window"
    if seen "Welcome back"; then log_in; return; fi
    sidebar Dashboard
    await_texts 15 "${screen_text[Dashboard]}" || fail "a plain click did not show the dashboard: $(window_text)"
}

# Gives the keyboard's focus to the sidebar link NAME: a click on the sidebar's tagline, where
# nothing takes the focus, starts the focus order there, and Tab moves along the links.
focus_link() {
    read -r left top _ height < <(word_box "Continue")
    [[ -n "${left:-}" ]] || fail "no tagline in the sidebar: $(window_text)"
    xdotool mousemove --window "$window" $((left + 5)) $((top + height / 2)) click 1
    sleep 0.2
    local i
    for ((i = 0; i < ${link_tabs[$1]}; i++)); do xdotool key Tab; sleep 0.1; done
}

# ACT (its words in the report), how (click MODIFIERS BUTTON | key KEYS) and the link.
failed_acts=()
try_act() {
    local act=$1 how=$2 what=$3 link=$4 point before_refusals outcome windows
    to_dashboard
    before_refusals=$(refusals)
    case $how in
        click)
            point=$(sidebar_point "$link") || fail "no sidebar on the screen: $(window_text)"
            local modifier=${what% *} button=${what#* }
            if [[ "$modifier" == none ]]; then
                xdotool mousemove --window "$window" $point click "$button"
            else
                xdotool mousemove --window "$window" $point keydown "$modifier" click "$button" keyup "$modifier"
            fi
            ;;
        key)
            focus_link "$link"
            xdotool key "$what"
            ;;
    esac
    # Whatever the act loads or opens has had its time.
    sleep 2
    kill -0 "$app_pid" 2>/dev/null || fail "ostrilo ended after the $act"
    await_texts 5 "Signed in as" "$email" "${screen_text[$link]}"
    windows=$(visible_windows)
    if seen "Welcome back"; then
        outcome="signed out (the log-in screen)"
    elif ! seen "Signed in as" || ! seen "$email"; then
        outcome="not the signed-in layout: $(window_text)"
    elif ! seen "${screen_text[$link]}"; then
        outcome="signed in, but not on $link: $(window_text)"
    elif ((windows != 1)); then
        outcome="signed in on $link, but $windows visible windows"
    else
        outcome=
    fi
    local refused=$(($(refusals) - before_refusals))
    if [[ -z "$outcome" ]]; then
        say "$act on $link: signed in, on $link, one window ($refused navigations refused)"
    else
        say "$act on $link: $outcome ($refused navigations refused)"
        cp "$scratch/window.png" "$artifacts/$evidence.${act// /-}.png" 2>/dev/null
        failed_acts+=("$act")
    fi
}

mkdir -p "$artifacts"
try_act "Ctrl+click" click "ctrl 1" Devices
try_act "Shift+click" click "shift 1" Restore
try_act "Alt+click" click "alt 1" Settings
try_act "middle click" click "none 2" Devices
try_act "Ctrl+Enter" key ctrl+Return Restore
try_act "Shift+Enter" key shift+Return Settings
((${#failed_acts[@]} == 0)) || fail "the window left its document or screen on: ${failed_acts[*]}"

# ---- the page is still answered and hears its events: a short restore -------------------------
to_dashboard
restore_the_device
await_texts 60 "Downloading snapshot" "Restore completed successfully." ||
    fail "the restore's progress lines did not arrive: $(window_text)"
seen "Signed in as" && seen "$email" || fail "the restore screen is not in the signed-in layout: $(window_text)"
say "the page is answered and hears its events: a restore shows its lines to the end"
pass
