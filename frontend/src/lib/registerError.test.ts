import { describe, expect, it } from "vitest";
import { registerErrorLine } from "./registerError";

const registered = "This email is already registered. Try logging in instead.";
const rateLimit =
  "We've reached our email verification limit. Please wait a few minutes and try again.";
const invalidEmail = "Please enter a valid email address.";
const stronger = "Please choose a stronger password (at least 8 characters).";
const network = "Network error. Please check your internet connection and try again.";

describe("registration error line", () => {
  it.each([
    ['Supabase signup failed: {"msg":"User already registered"}', registered],
    ["Email address already in use", registered],
    ["account ALREADY EXISTS", registered],
    ["Email exists", registered],
    ["that email taken", registered],
    ["duplicate key value violates unique constraint", registered],
    ['Supabase signup failed: {"error_code":"over_email_send_rate_limit"}', rateLimit],
    ["Email rate limit exceeded", rateLimit],
    ["Invalid email", invalidEmail],
    ["Unable to validate email address: email address is invalid", invalidEmail],
    ['{"error_code":"weak_password","msg":"Weak password"}', stronger],
    ["Password should be at least 6 characters", stronger],
    // The log-in that follows a successful sign-up can be refused: any "password" selects rule 4.
    ["Password or email is incorrect", stronger],
    ["Network unreachable", network],
    ["operation timeout", network],
    ["Failed to fetch", network],
    // The earlier rule wins when words of two rules are present.
    ["duplicate entry; password too short", registered],
    ["email rate limit exceeded after a network hiccup", rateLimit],
    // No rule: the text unchanged (not lower-cased), or the fallback for an empty text.
    ['Supabase signup failed: {"code":500,"msg":"Database Error"}', 'Supabase signup failed: {"code":500,"msg":"Database Error"}'],
    ["", "Registration failed. Please try again."],
  ])("%j gives %j", (text, line) => {
    expect(registerErrorLine(text)).toBe(line);
  });
});
