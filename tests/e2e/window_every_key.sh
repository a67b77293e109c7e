#!/usr/bin/env bash
# Every key is safe in the real application window: each key of a keyboard, alone and with Shift,
# Ctrl, Alt, Ctrl+Shift, Ctrl+Alt and Super, pressed on the log-in screen (the focus in its e-mail
# field, where a user is when the window opens) and signed in (the focus on a sidebar link),
# leaves the program running, and afterwards the page still takes typed text. The toolkit's own
# bindings see every key before the page does (WebKit hands each key to an unseen text view of
# its own to read its editing command), so one of them that acts on that text view can end the
# whole program, or open something of its own (a menu, an emoji chooser, GTK's inspector) that
# takes every key from then on. Ctrl+Q and Ctrl+W, which quit by design (window_keys.sh), are left
# out.
#
#   tests/e2e/window_every_key.sh BIN_DIR     (BIN_DIR holds ostrilo and ostrilo-devbackend)
#
# Runs as root in namespaces of its own (a private 127.0.0.1 for the stand-in backend). Uses
# $DISPLAY, or a private Xvfb when it is unset. Evidence is kept in
# tests/e2e/artifacts/window_every_key.*. Exits 0 when the test passes or is skipped, 1 otherwise.
set -uo pipefail

name="window every key"
evidence="window_every_key"
source "$(dirname "$0")/window_common.sh"

in_private_namespaces "$@"

window_setup "$1"
window_start
start_backend_with_user
start_app "$inspector_setting"

# A keyboard's keys by their X names. The lock keys are pressed twice, so that each chord leaves
# the lock as it found it.
keyboard=(
    {a..z} {0..9} F{1..12}
    Escape Tab BackSpace Return space Insert Delete Home End Prior Next Left Right Up Down
    minus equal bracketleft bracketright backslash semicolon apostrophe grave comma period slash
    Menu Print Pause
    KP_{0..9} KP_Decimal KP_Add KP_Subtract KP_Multiply KP_Divide KP_Enter
    Shift_L Control_L Alt_L Super_L
    Caps_Lock Caps_Lock Num_Lock Num_Lock Scroll_Lock Scroll_Lock
)
chords=("" shift+ ctrl+ alt+ ctrl+shift+ ctrl+alt+ super+)
left_out='^ctrl\+(shift\+)?[qw]$'

# Presses every key of the keyboard in every chord, ten keys to an xdotool process, and checks
# after each ten that the program still runs and that the page still takes keys: each ten ends
# with Shift+Alt+F12, a chord that no round presses, and the page counts the ones that reach it. A key that ends the
# program does so within moments (the toolkit's assertion came 0.1 to 0.2 s after F7), so a
# failure names the keys of the last two tens. Before each chord's round, READY puts the window
# where the round is meant to be.
press_every_key() {
    local where=$1 ready=$2 chord key at tens
    local -a round=() batch=() before=()
    for chord in "${chords[@]}"; do
        $ready
        count_markers_afresh
        round=() before=() tens=0
        for key in "${keyboard[@]}"; do
            [[ "$chord$key" =~ $left_out ]] && continue
            # Ctrl+Shift+U starts the input method's entry of a character by its code in the
            # focused field, which takes the keys after it; a user ends it with Escape.
            [[ "$chord$key" == ctrl+shift+u ]] && key="u Escape"
            round+=("$chord$key")
        done
        for ((at = 0; at < ${#round[@]}; at += 10)); do
            batch=("${round[@]:at:10}")
            # shellcheck disable=SC2068  # an entry may be a key and the one that ends what it began
            xdotool key --delay 15 ${batch[@]} shift+alt+F12
            tens=$((tens + 1))
            sleep 0.05
            kill -0 "$app_pid" 2>/dev/null || ended "$where" "${before[*]} ${batch[*]}"
            page_took_markers "$tens" "$where, after one of the keys ${before[*]} ${batch[*]}" ||
                fail "$where, the page takes no key after one of ${batch[*]} (it heard $found of the $tens Shift+Alt+F12 pressed after each ten)"
            before=("${batch[@]}")
        done
        # An end that the last ten's key brings would come within this wait.
        sleep 0.5
        kill -0 "$app_pid" 2>/dev/null || ended "$where" "${before[*]}"
        timeout 5 xdotool getdisplaygeometry >/dev/null 2>&1 || fail "$where, the X display stopped answering after the round of ${chord:-plain }keys"
        say "$where: ${chord:-no modifier, }every key pressed, and the program runs and takes keys"
    done
}

# The page's count of the Shift+Alt+F12 that reached it, from nought.
count_markers_afresh() {
    page_eval '(() => {
        if (window.__markers === undefined) window.addEventListener("keydown", (event) => {
            if (event.key === "F12" && event.shiftKey && event.altKey && !event.ctrlKey) window.__markers += 1;
        }, true);
        window.__markers = 0;
        return "counting";
    })()' >/dev/null || fail "the page's keys could not be counted"
}
# Waits up to 3 s for the page to have heard N of them; sets `found` to the count it heard.
# WHAT says after which keys, should the program end meanwhile.
page_took_markers() { await_value 3 "$1" "$2" page_eval 'String(window.__markers)'; }
ended() {
    local status
    wait "$app_pid" 2>/dev/null
    status=$?
    app_pid=
    fail "$1, the program ended (exit status $status) after one of the keys $2; it wrote: $(grep -v 'a11y bus' "$scratch/ostrilo.log" | tail -n 3 | tr '\n' ' ')"
}

# A round's Ctrl+A selects the whole page, whose highlight OCR does not read: a click on an empty
# spot (the sidebar below its links, the log-in screen's background) lets it go.
clear_selection() {
    xdotool mousemove --window "$window" 144 500 click 1
    sleep 0.3
}

# The log-in screen with the focus in its e-mail field: the keys of a round may have moved to the
# registration screen (Enter on its link) or elsewhere.
on_login_screen() {
    clear_selection
    await_texts 2 "Log in to Ostrilo" || { sidebar_or_link_to_login; }
    focus_login_email
}
sidebar_or_link_to_login() {
    look || fail "no screenshot"
    if seen "Create your account"; then
        click_word_like '^[Ll]og$' max 0 || click_word_like '^in$' max 0 || fail "no link to the log-in screen on the registration screen: $(window_text)"
    elif seen "Signed in as"; then
        log_out
    fi
}

# The log-in form emptied of what a round typed into it.
clear_login_fields() {
    on_login_screen
    keys ctrl+a BackSpace Tab ctrl+a BackSpace
}

# Signed in, the focus on the sidebar's "Devices": a round's keys may have logged out (Enter on
# "Log out") or opened another screen.
signed_in_on_sidebar() {
    clear_selection
    await_texts 2 "Signed in as" || { sidebar_or_link_to_login; clear_login_fields; log_in; }
    sidebar Devices
    expect_texts 15 "after a click on the sidebar's \"Devices\"" "Devices"
}

press_every_key "on the log-in screen" on_login_screen
clear_login_fields
log_in
press_every_key "signed in" signed_in_on_sidebar

# The page still takes keys: the e-mail field shows what is typed into it.
typed="still-typing@example.com"
await_texts 2 "Signed in as" && log_out
clear_login_fields
click_input_under "Email"
xdotool type --delay 10 -- "$typed"
await_texts 10 "$typed" || fail "after every key, the e-mail field did not show the typed text; the window reads: $(window_text)"
say "after every key the e-mail field shows what is typed"
pass
