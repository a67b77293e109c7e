// Sign-up failures arrive as the backend's raw answer wrapped in the core's text; these rules turn
// the common ones into something a person can act on. The first matching rule wins.
const rules: ReadonlyArray<{ words: readonly string[]; line: string }> = [
  {
    words: [
      "already in use",
      "already exists",
      "email exists",
      "email taken",
      "duplicate",
      "user already registered",
    ],
    line: "This email is already registered. Try logging in instead.",
  },
  {
    words: ["over_email_send_rate_limit", "email rate limit exceeded"],
    line: "We've reached our email verification limit. Please wait a few minutes and try again.",
  },
  {
    words: ["invalid email", "email address is invalid"],
    line: "Please enter a valid email address.",
  },
  {
    words: ["weak password", "password should", "password"],
    line: "Please choose a stronger password (at least 8 characters).",
  },
  {
    words: ["network", "timeout", "fetch"],
    line: "Network error. Please check your internet connection and try again.",
  },
];

export function registerErrorLine(text: string): string {
  const lower = text.toLowerCase();
  for (const rule of rules) {
    if (rule.words.some((word) => lower.includes(word))) return rule.line;
  }
  return text === "" ? "Registration failed. Please try again." : text;
}
