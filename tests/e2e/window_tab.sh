#!/usr/bin/env bash
# Tab keeps the keyboard in the real application window's page: past the page's last control it
# comes round to the first, and Shift+Tab before the first goes to the last, as a browser tab's
# focus cycles. Left to the web view, that Tab hands the GTK focus to a hidden text view inside it,
# which keeps every key from then on, so the checks below type or press Enter after each cycle
# and read on the screen that the page took it. Every step that stays in the page is the web
# view's own, and every focus that Tab gives shows its ring: the page's focus and whether it
# matches :focus-visible are read through WebKit's remote inspector.
#
#   - the log-in screen: Email, Password, "Log in", "Register", and a fourth Tab back in the Email
#     field, where typed text shows;
#   - Shift+Tab in the Email field on "Register", which Enter follows to the registration screen
#     (and Shift+Tab there, with nothing focused, on its "Log in" link, back to the log-in screen);
#   - signed in, the dashboard: Shift+Tab with nothing focused on "Restore Device", then Tab round
#     to the sidebar's first link and on to "Settings", which Enter opens;
#   - with nothing focused, Tab goes on from the place last clicked, as the web view's own step does,
#     and comes round only where that step would leave: on the Settings screen, a click on the title
#     "Settings" then Tab on "Light" (Enter fills that button with the accent colour), a click on
#     the last heading "About" then Tab round to the sidebar's "Dashboard" (Enter opens the
#     dashboard, also when the screen was reached by a click on its sidebar link), and a click on
#     the title then Shift+Tab back on the sidebar's "Log out" (Enter logs out);
#   - after a control that the screen took away: the dashboard's "Restore Device" opens the Devices
#     screen, and Tab, then (from the same click) Shift+Tab, go where the web view's own step goes,
#     measured with the page's Tab handling held off: into the device's card, and back to "Log out";
#   - the Restore screen reached by its sidebar link, a click on its title, then Tab round to
#     "Dashboard".
#
#   tests/e2e/window_tab.sh BIN_DIR     (BIN_DIR holds ostrilo and ostrilo-devbackend)
#
# Runs as root in namespaces of its own (a private 127.0.0.1 for the stand-in backend). Uses
# $DISPLAY, or a private Xvfb when it is unset. Evidence is kept in tests/e2e/artifacts/window_tab.*.
# Exits 0 when the test passes or is skipped, 1 otherwise.
set -uo pipefail

name="window tab"
evidence="window_tab"
source "$(dirname "$0")/window_common.sh"

in_private_namespaces "$@"

window_setup "$1"
window_start
start_backend_with_user
device_name="Tab MacBook"
make_fake_machine
upload_fake_snapshot
start_app "$inspector_setting"

# The number of accent-coloured pixels (#1e88ff, the fill of the chosen theme's button) on the
# "Light" button, the first of the row of theme buttons, in a new screenshot.
light_button_fill() { look && theme_row_pixels 90 '(r < 0.3 && g > 0.4 && g < 0.65 && b > 0.85) ? 1 : 0'; }

# Clicks the word TEXT in the page's main part (right of the 18rem sidebar), then, from an xdotool
# process of its own (a click's press reaches the page only once the process that sent it has
# ended), presses the keys.
click_then_keys() {
    local text=$1
    shift
    look && click_word "$text" min 288 || fail "no \"$text\" right of the sidebar; the window reads: $(window_text)"
    sleep 0.3
    keys "$@"
}

# Holds the page's own Tab handling off, so that the web view steps alone, whatever the page does
# with Tab: its guards no longer take the focus, a listener keeps the key from the page's handlers
# that run after it, and no script of the page can move the focus (the page mends a step in a task
# after the key, from a listener that runs before this one). Then lets it work again.
hold_off_page_tab() {
    page_eval '(() => {
        document.querySelectorAll("[data-focus-guard]").forEach((guard) => (guard.tabIndex = -1));
        if (window.__tabHeldOff === undefined) {
            window.addEventListener("keydown", (event) => {
                if (window.__tabHeldOff && (event.key === "Tab" || event.keyCode === 9)) event.stopImmediatePropagation();
            }, true);
            window.__pageFocus = HTMLElement.prototype.focus;
        }
        HTMLElement.prototype.focus = function () {};
        window.__tabHeldOff = true;
        return "held off";
    })()' >/dev/null || fail "the page's Tab handling could not be held off"
}
release_page_tab() {
    page_eval '(() => {
        document.querySelectorAll("[data-focus-guard]").forEach((guard) => (guard.tabIndex = 0));
        HTMLElement.prototype.focus = window.__pageFocus;
        window.__tabHeldOff = false;
        return "released";
    })()' >/dev/null || fail "the page's Tab handling could not be let work again"
}

# Presses KEY and sets `focused` to the focus once the page has handled the key and the tasks that
# its keydown queued: a count of the Tab keys' releases, kept in a task that each release queues,
# tells (its task comes after every task that the key's press queued).
focus_after_step() {
    local before now deadline=$((SECONDS + 10))
    before=$(page_eval '(() => {
        if (window.__tabReleases === undefined) {
            window.__tabReleases = 0;
            window.addEventListener("keyup", (event) => {
                if (event.key === "Tab" || event.keyCode === 9) setTimeout(() => (window.__tabReleases += 1), 0);
            }, true);
        }
        return String(window.__tabReleases);
    })()') || fail "the page's count of Tab keys could not be read before $1"
    keys "$1"
    while :; do
        now=$(page_eval 'String(window.__tabReleases)') || fail "the page's count of Tab keys could not be read after $1"
        ((now > before)) && break
        ((SECONDS < deadline)) || fail "the page saw no Tab key within 10 s of $1"
        sleep 0.2
    done
    focused=$(focused_element) || fail "the page's focus could not be read after $1"
}

# Clicks the middle of the word TEXT in the first element that SELECTOR matches and whose text
# holds it. The click is placed from the page's own layout, whose coordinates are the window's: OCR
# does not read the theme buttons' small bold words.
click_text() {
    local point
    point=$(page_eval "(() => {
        const selector = \"$1\", text = \"$2\";
        const control = Array.from(document.querySelectorAll(selector)).find((node) => node.textContent.includes(text));
        const walker = control && document.createTreeWalker(control, NodeFilter.SHOW_TEXT);
        let node = walker?.nextNode();
        while (node && !node.data.includes(text)) node = walker.nextNode();
        if (!node) return \"\";
        const range = document.createRange();
        range.setStart(node, node.data.indexOf(text));
        range.setEnd(node, node.data.indexOf(text) + text.length);
        const box = range.getBoundingClientRect();
        return Math.round(box.left + box.width / 2) + \" \" + Math.round(box.top + box.height / 2);
    })()") && [[ -n "$point" ]] || fail "no word \"$2\" in the page's $1"
    xdotool mousemove --window "$window" $point click 1
    sleep 0.3
}

# Clicks the word TEXT of the sidebar's link (read by OCR) or, with a SELECTOR, of the page's
# control (click_text), then presses each KEY, setting `steps` to the focus after each, joined by
# " -> ".
steps_after_click() {
    local text=$1 selector=$2 key
    shift 2
    if [[ -z "$selector" ]]; then sidebar "$text"; sleep 0.3; else click_text "$selector" "$text"; fi
    steps=
    for key in "$@"; do
        focus_after_step "$key"
        steps+="${steps:+ -> }$focused"
    done
}

# Opens the dashboard, clicks its "Restore Device", which takes the dashboard away, waits for the
# device's card, and presses KEY; the focus that it gives is in `focused`.
step_after_restore_device() {
    sidebar Dashboard
    expect_texts 15 "after a click on the sidebar's \"Dashboard\"" "Welcome, $email"
    # The dashboard's other "Device" is the card "Current Device", left of the button.
    click_word Device max 288 || fail "no \"Restore Device\" on the dashboard: $(window_text)"
    expect_texts 20 "after a click on \"Restore Device\"" "Hostname:" "$device_name"
    focus_after_key "$1"
}

command -v convert >/dev/null || fail "convert is not installed (scripts/deps installs imagemagick)"

# ---- the log-in screen ---------------------------------------------------------------------
typed="wrapped@example.com"
focus_login_email
keys Tab Tab Tab Tab
expect_focus "after Tab past \"Register\"" 'input "email", with its ring'
xdotool type --delay 10 -- "$typed"
await_texts 10 "$typed" ||
    fail "after Tab past \"Register\" the typed text is not in the Email field; the window reads: $(window_text)"
say "Tab past \"Register\" came back to the Email field"

keys shift+Tab
expect_focus "after Shift+Tab in the Email field" 'a "Register", with its ring'
keys Return
expect_texts 15 "after Shift+Tab in the Email field and Enter (on \"Register\")" "Create your account"
say "Shift+Tab in the Email field went to \"Register\""

keys shift+Tab
expect_focus "after Shift+Tab on the registration screen" 'a "Log in", with its ring'
keys Return
expect_texts 15 "after Shift+Tab and Enter on the registration screen (on \"Log in\")" "Welcome back"

# ---- signed in: the dashboard and the sidebar -----------------------------------------------
log_in
keys shift+Tab
expect_focus "after Shift+Tab on the dashboard" 'button "Restore Device", with its ring'
keys Tab Tab Tab Tab
expect_focus "after Tab past \"Restore Device\" and on through the sidebar" 'a "Settings", with its ring'
keys Return
expect_texts 15 "after Tab past \"Restore Device\" round to the sidebar's \"Settings\" and Enter" \
    "Choose how OSTRILO looks."
say "Tab past \"Restore Device\" came round to the sidebar, and Enter opened Settings"

# ---- the place last clicked: the Settings screen ---------------------------------------------
# The sidebar's "Settings" has the focus, which the click on the title takes off it.
sleep 0.5
before=$(light_button_fill) || fail "no line \"Choose how OSTRILO looks.\"; the window reads: $(window_text)"
((before < 100)) || fail "the \"Light\" button is filled before it is chosen ($before accent pixels)"
click_then_keys Settings Tab
expect_focus "after a click on the title \"Settings\" and Tab" 'button "* Light", with its ring'
keys Return
sleep 0.5
after=$(light_button_fill) || fail "no line \"Choose how OSTRILO looks.\" after the click on the title, Tab and Enter; the window reads: $(window_text)"
((after >= 400)) ||
    fail "after a click on the title \"Settings\", Tab and Enter, the \"Light\" button is not chosen ($after accent pixels, $before before); the window reads: $(window_text)"
say "a click on the title then Tab went to \"Light\", which Enter chose ($before, then $after accent pixels)"

click_then_keys About Tab
expect_focus "after a click on \"About\" and Tab" 'a "Dashboard", with its ring'
keys Return
expect_texts 15 "after a click on \"About\", Tab and Enter (round to the sidebar's \"Dashboard\")" "Welcome, $email"
say "a click on \"About\" then Tab came round to the sidebar's \"Dashboard\""

# Reached by a click on its sidebar link this time, whose focus the click on "About" takes off.
sidebar Settings
expect_texts 15 "after a click on the sidebar's \"Settings\"" "Choose how OSTRILO looks."
click_then_keys About Tab
expect_focus "after a click on the sidebar's \"Settings\", a click on \"About\" and Tab" 'a "Dashboard", with its ring'
keys Return
expect_texts 15 "after a click on \"About\", Tab and Enter (round to the sidebar's \"Dashboard\")" "Welcome, $email"

sidebar Settings
expect_texts 15 "after a click on the sidebar's \"Settings\"" "Choose how OSTRILO looks."
click_then_keys Settings shift+Tab
expect_focus "after a click on the title \"Settings\" and Shift+Tab" 'button "Log out", with its ring'
keys Return
expect_texts 15 "after a click on the title \"Settings\", Shift+Tab and Enter (on the sidebar's \"Log out\")" "Welcome back"
say "a click on the title then Shift+Tab went back to the sidebar's \"Log out\""

# ---- after a control that the screen took away -----------------------------------------------
log_in
hold_off_page_tab
step_after_restore_device Tab
own_tab=$focused
step_after_restore_device shift+Tab
own_back=$focused
release_page_tab
say "the web view's own step after \"Restore Device\": Tab on $own_tab, Shift+Tab on $own_back"
# Both stay in the page, so the page has nothing to catch: its step must be the web view's.
[[ "$own_tab" == *", with its ring" && "$own_tab" != *'"Dashboard"'* ]] ||
    fail "the web view's own Tab after \"Restore Device\" went to $own_tab, not into the Devices screen"
[[ "$own_back" == *", with its ring" ]] ||
    fail "the web view's own Shift+Tab after \"Restore Device\" went to $own_back"
step_after_restore_device Tab
tab=$focused
[[ "$tab" == "$own_tab" ]] || fail "Tab after \"Restore Device\" went to $tab, where the web view's own step goes to $own_tab"
step_after_restore_device shift+Tab
back=$focused
[[ "$back" == "$own_back" ]] ||
    fail "Shift+Tab after \"Restore Device\" went to $back, where the web view's own step goes to $own_back"
say "after \"Restore Device\", Tab went to $tab and Shift+Tab to $back, as the web view's own steps do"

sidebar Restore
expect_texts 15 "after a click on the sidebar's \"Restore\"" "Live progress of your workspace restoration."
click_then_keys Restore Tab
expect_focus "after a click on the Restore screen's title and Tab" 'a "Dashboard", with its ring'
keys Return
expect_texts 15 "after a click on the Restore screen's title, Tab and Enter (on \"Dashboard\")" "Welcome, $email"
say "a click on the Restore screen's title then Tab came round to the sidebar's \"Dashboard\", with its ring"

# ---- a click on a control's own word ----------------------------------------------------------
# The mouse press starts the web view's next step inside the control, and its own Shift+Tab from
# there finds the control itself, again at every press; the page's step goes to the control before.
# Clicks the word TEXT (of the sidebar's link, or of the page's control that SELECTOR matches, as
# steps_after_click does) and checks, from fresh clicks: the web view's own Shift+Tab twice (held
# off) stays on the control, which the focus OWN describes; the page's Shift+Tab three times goes
# BACK (the three focuses, joined by " -> "); Tab goes to AHEAD.
shift_tab_after_click_on_word() {
    local text=$1 selector=$2 own=$3 back=$4 ahead=$5
    hold_off_page_tab
    steps_after_click "$text" "$selector" shift+Tab shift+Tab
    release_page_tab
    say "the web view's own Shift+Tab, twice, after a click on the word \"$text\": $steps"
    [[ "$steps" == "$own -> $own" ]] ||
        fail "the web view's own Shift+Tab after a click on the word \"$text\" went $steps, not nowhere"
    steps_after_click "$text" "$selector" shift+Tab shift+Tab shift+Tab
    [[ "$steps" == "$back" ]] || fail "Shift+Tab three times after a click on the word \"$text\" went $steps, not $back"
    say "Shift+Tab three times after a click on the word \"$text\": $steps"
    steps_after_click "$text" "$selector" Tab
    [[ "$steps" == "$ahead" ]] || fail "Tab after a click on the word \"$text\" went to $steps, not to $ahead"
}

sidebar Devices
expect_texts 15 "after a click on the sidebar's \"Devices\"" "Hostname:" "$device_name"
shift_tab_after_click_on_word Devices "" 'a "Devices", with its ring' \
    'a "Dashboard", with its ring -> button "Restore", with its ring -> button "Log out", with its ring' \
    'a "Restore", with its ring'

sidebar Settings
expect_texts 15 "after a click on the sidebar's \"Settings\"" "Choose how OSTRILO looks."
shift_tab_after_click_on_word Dark "main button" 'button "🌙 Dark", with its ring' \
    'button "☀️ Light", with its ring -> button "Log out", with its ring -> a "Settings", with its ring' \
    'button "💻 System", with its ring'
pass
