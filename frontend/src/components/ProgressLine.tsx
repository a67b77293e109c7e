import type { RestoreProgress } from "../lib/types";

export function hasCounts(line: RestoreProgress): boolean {
  return line.current != null && line.total != null && line.total > 0;
}

// Percentage of the bar's fill; a position past the total gives a full bar, never a wider one.
export function fillPercent(current: number, total: number): number {
  return Math.min(100, (current / total) * 100);
}

export function ProgressLine({ line }: { line: RestoreProgress }) {
  const counts = hasCounts(line);
  const current = line.current ?? 0;
  const total = line.total ?? 0;
  return (
    <div data-testid="progress-line" data-done={line.done ? "true" : "false"}>
      <div className={line.done ? "text-success" : "text-text"}>
        {counts && (
          <span className="mr-2 text-text-muted">
            [{current}/{total}]
          </span>
        )}
        <span>{line.message}</span>
      </div>
      {counts && !line.done && (
        <div
          role="progressbar"
          aria-valuenow={current}
          aria-valuemin={0}
          aria-valuemax={total}
          className="mt-2 h-1.5 w-full overflow-hidden rounded-full bg-border"
        >
          <div
            className="h-full rounded-full bg-accent transition-[width] duration-300"
            style={{ width: `${fillPercent(current, total)}%` }}
          />
        </div>
      )}
    </div>
  );
}
