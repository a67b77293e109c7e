// WebKit and Chromium take FocusOptions.focusVisible, which says whether the focus that a script
// gives shows its ring whatever brought the focus before; TypeScript's DOM library lacks it.
interface FocusOptions {
  focusVisible?: boolean;
}
