import type { HTMLAttributes } from "react";

export function Card({ className, ...rest }: HTMLAttributes<HTMLDivElement>) {
  const classes = [
    "rounded-2xl border border-border bg-surface p-6 transition-all duration-200",
    "hover:-translate-y-1 hover:border-accent hover:shadow-xl hover:shadow-[#3080ff1a]",
    className,
  ]
    .filter(Boolean)
    .join(" ");
  return <div className={classes} {...rest} />;
}
