// Failures reach the screens in two shapes: the core's error text (a string) and an exception raised
// in the page (an Error, or in the worst case anything else that was thrown).

export function isCoreError(failure: unknown): failure is string {
  return typeof failure === "string";
}

export function failureText(failure: unknown): string {
  if (typeof failure === "string") return failure;
  if (failure instanceof Error) return failure.message;
  return String(failure);
}

export function isBlank(text: string | null | undefined): boolean {
  return !text || text.trim() === "";
}
