#!/usr/bin/env bash
# The keys that scroll a page move the real application window's main area when the focus is in
# the sidebar. The document itself never scrolls there, and WebKit scrolls for those keys only from
# the focused node's scrollable ancestors, of which a sidebar link has none; the page scrolls the
# main area itself. A restore whose nine installs fail leaves a log taller than the window; the
# Restore screen is then opened by Enter on its sidebar link, which keeps the focus, and OCR reads
# where each key has taken the log:
#
#   - Home: the screen's top ("Live progress of your workspace restoration.") and not the log's
#     last line; End: the last line ("... could not be installed.") and not the top;
#   - Page Down and Space from the top: the top gone; Page Up and Shift+Space: back;
#   - Down three times from the top: the top gone but the log's first line still there (a line at a
#     time, not a page); Up three times: back.
#
# Then, with the focus on a device card's "Restore" button inside the main area, on a devices
# screen taller than the window, the same keys are the web view's own: Down moves the list by
# WebKitGTK's own step (not the page's), End reaches its last card.
#
# Last, at the window's smallest size, where the dashboard is taller than the window: the Restore
# screen opens at its log's end, and the dashboard shown after it opens at its top, since no
# screen's place in the shared main area carries to the next.
#
#   tests/e2e/window_scroll_keys.sh BIN_DIR
#
# Runs as root in namespaces of its own, as window_restore_away.sh does: a private 127.0.0.1 for
# the stand-in, and the fake macOS tools bound over /usr/local/bin for the window alone. Evidence
# is kept in tests/e2e/artifacts/window_scroll_keys.*.
set -uo pipefail

name="window scroll keys"
evidence="window_scroll_keys"
source "$(dirname "$0")/window_common.sh"

in_private_namespaces "$@"

window_setup "$1"
window_start
start_backend_with_user

# ---- the pretend Mac, a device with eight more snapshots after it, and a long restore ----------
device_name="Scroll MacBook"
start_pretend_mac_window
# The devices screen lists them in the order they came: the restored device first.
for extra in 1 2 3 4 5 6 7 8; do
    device_name="Other MacBook $extra" upload_fake_snapshot
done

: >"$machine/state/fail-installs"
restore_the_device
deadline=$((SECONDS + 60))
until grep -qxF "Python restore completed." "$scratch/ostrilo.log"; do
    kill -0 "$app_pid" 2>/dev/null || fail "ostrilo ended during the restore"
    ((SECONDS < deadline)) || fail "the restore did not end within 60 s: $(tail -n 5 "$scratch/ostrilo.log")"
    sleep 0.25
done
rm -f "$machine/state/fail-installs"

top_text="workspace restoration."
first_line="Downloading snapshot"
last_line="could not be installed."

# Waits up to 10 s for the screen to show every text of the list SEEN (separated by "|") and none
# of the list GONE; fails saying AFTER (what was pressed) when it does not.
expect_view() {
    local after=$1 seen=$2 gone=$3 text ok
    local -a want=() unwanted=()
    IFS='|' read -r -a want <<<"$seen"
    IFS='|' read -r -a unwanted <<<"$gone"
    local deadline=$((SECONDS + 10))
    while ((SECONDS < deadline)); do
        kill -0 "$app_pid" 2>/dev/null || fail "ostrilo ended after $after"
        if look; then
            ok=1
            for text in "${want[@]}"; do seen "$text" || ok=; done
            for text in "${unwanted[@]}"; do seen "$text" && ok=; done
            [[ -n "$ok" ]] && return 0
        fi
        sleep 0.3
    done
    fail "after $after: wanted [$seen] on the screen and not [$gone]; it reads: $(window_text)"
}

# ---- Enter on the sidebar's "Restore" link, the focus left on it -------------------------------
sidebar Dashboard
expect_texts 15 "on the dashboard" "Welcome,"
# The click leaves the focus on the sidebar's "Dashboard" link; Tab goes on over "Devices" to
# "Restore".
keys Tab Tab Return
expect_texts 15 "after Enter on the sidebar's Restore link" "Restore" "$last_line"

keys Home
expect_view "Home" "$top_text|$first_line" "$last_line"
keys End
expect_view "End" "$last_line" "$top_text"
say "Home and End reach the log's ends from the sidebar"

keys Home Next
expect_view "Home, Page Down" "Failed" "$top_text"
keys Prior
expect_view "Page Up" "$top_text|$first_line" ""
keys space
expect_view "Space" "Failed" "$top_text"
keys shift+space
expect_view "Shift+Space" "$top_text|$first_line" ""
say "Page Down and Space scroll a page, Page Up and Shift+Space back"

keys Down Down Down
expect_view "Down three times" "$first_line" "$top_text"
keys Up Up Up
expect_view "Up three times" "$top_text|$first_line" ""
say "the arrows scroll a line at a time"

# ---- inside the main area, the web view's own scrolling ----------------------------------------
# Enter on "Devices" (Shift+Tab from "Restore"): nine cards, taller than the window. Tab then goes
# over "Restore", "Settings" and "Log out" to the first card's "Restore" button.
keys shift+Tab Return
expect_texts 30 "after Enter on the sidebar's Devices link" "Hostname:" "$device_name"
seen "Other MacBook 8" && fail "the devices screen is not taller than the window: $(window_text)"
read -r _ card_top _ _ < <(word_box "Hostname:")
[[ -n "${card_top:-}" ]] || fail "no \"Hostname:\" on the devices screen: $(window_text)"
keys Tab Tab Tab Tab Down
# WebKit animates its keyboard scrolls; the card's place is read once the animation has ended.
sleep 1
look || fail "no screenshot"
read -r _ now_top _ _ < <(word_box "Hostname:")
[[ -n "${now_top:-}" ]] || fail "no \"Hostname:\" on the devices screen after Down: $(window_text)"
moved=$((card_top - now_top))
# WebKitGTK's own line step is the area's height to the power 2/3, 86 px for this 800 px one; the
# page's own 40 px step would show that the page had taken the key from the web view.
((moved >= 70 && moved <= 110)) ||
    fail "Down on a card's button moved the devices screen by $moved px, not by the web view's own step"
say "Down on a card's button inside the main area scrolls it by the web view's own step ($moved px)"
keys End
expect_view "End on a card's button" "Other MacBook 8" "$device_name"

# ---- each screen opens at its top ----------------------------------------------------------------
xdotool windowsize --sync "$window" 960 640 || fail "the window could not be made 960×640"
sidebar Restore
expect_view "a click on the sidebar's Restore link at 960×640" "$last_line" "$top_text"
sidebar Dashboard
expect_texts 15 "after a click on the sidebar's Dashboard link, the log left at its end" "Welcome,"
# At its top the title stands below the main area's 2.5rem (40 px) of padding; the dashboard is
# some 40 px taller than this window, and scrolled to its end its title would be cut at the top.
sleep 0.5
look || fail "no screenshot"
read -r _ title_top _ _ < <(word_box "Welcome,")
[[ -n "${title_top:-}" ]] || fail "no \"Welcome,\" on the dashboard: $(window_text)"
((title_top >= 40)) || fail "the dashboard opened scrolled down: its title is $title_top px from the window's top"
say "the dashboard after the Restore screen opens at its top (its title $title_top px down)"
pass
