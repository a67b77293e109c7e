import { useRef, type ButtonHTMLAttributes } from "react";
import { useFocusBackWhenEnabled } from "../lib/focusBack";

export type ButtonVariant = "primary" | "secondary";

export interface ButtonProps extends ButtonHTMLAttributes<HTMLButtonElement> {
  variant?: ButtonVariant;
}

const base =
  "inline-flex items-center justify-center rounded-xl px-5 py-2.5 text-sm font-semibold " +
  "transition-all duration-200 disabled:cursor-not-allowed disabled:opacity-50";

const variants: Record<ButtonVariant, string> = {
  primary:
    "bg-accent text-white shadow-lg shadow-[#3080ff33] hover:-translate-y-0.5 " +
    "hover:bg-accent-hover hover:shadow-[#3080ff66] active:translate-y-0",
  secondary:
    "border border-border bg-surface text-text hover:-translate-y-0.5 " +
    "hover:border-accent hover:bg-surface-hover",
};

// A button that is disabled while its work runs takes the focus back when it is enabled again,
// unless the user has moved on meanwhile (see useFocusBackWhenEnabled).
export function Button({ variant = "primary", className, type = "button", disabled = false, ...rest }: ButtonProps) {
  const ref = useRef<HTMLButtonElement>(null);
  useFocusBackWhenEnabled(ref, disabled);
  const classes = [base, variants[variant], className].filter(Boolean).join(" ");
  return <button ref={ref} type={type} data-variant={variant} className={classes} disabled={disabled} {...rest} />;
}
