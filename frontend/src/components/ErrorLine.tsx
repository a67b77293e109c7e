export function ErrorLine({ text, className }: { text: string; className?: string }) {
  return (
    <p role="alert" className={["text-sm text-danger", className].filter(Boolean).join(" ")}>
      {text}
    </p>
  );
}
