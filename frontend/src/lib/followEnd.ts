import { useEffect, useLayoutEffect, useRef, type RefObject } from "react";

// How far from the end a position still counts as at the end: positions are fractional under a
// zoom or a fractional scale, and the end is then never reached exactly.
const slack = 2;

function endOf(area: HTMLElement): number {
  return Math.max(0, area.scrollHeight - area.clientHeight);
}

// Keeps the end of a growing log in view, as a terminal does: the scroll AREA is held at its end
// while the CONTENT changes (LINES, and whatever else of the screen DEPENDS says), until the user
// scrolls away from the end; a user who scrolls back to it is followed again, and so is a log that
// starts afresh (LINES emptied, or a different first line). The screen's first frame already shows
// the end.
//
// Whether the user has left the end is read from the position, never from who scrolled: the
// area's own scroll events, the page's moves included, then say the same thing. A move of the
// user's that its scroll event has not told yet (a line coming in the middle of a scroll) shows as
// a position above where the page last put it, which a shorter end (a cleared log, a taller
// window) does not explain.
export function useFollowEnd(
  area: RefObject<HTMLElement | null> | null,
  content: RefObject<HTMLElement | null>,
  lines: readonly unknown[],
  depends: readonly unknown[] = [],
): void {
  const following = useRef(true);
  // The position at which the page last left the area, at its end.
  const placed = useRef<number | null>(null);
  const previous = useRef<readonly unknown[]>(lines);

  const toEnd = useRef(() => {
    const element = area?.current;
    if (!element || !following.current) return;
    const last = placed.current;
    if (last !== null && element.scrollTop < last - slack && endOf(element) >= last - slack) {
      following.current = false;
      return;
    }
    element.scrollTop = endOf(element);
    placed.current = element.scrollTop;
  });

  // Before the browser paints, so that no frame shows the log without its newest line.
  useLayoutEffect(() => {
    const earlier = previous.current;
    previous.current = lines;
    if (lines.length === 0 || lines.length < earlier.length || (earlier.length > 0 && lines[0] !== earlier[0])) {
      following.current = true;
      placed.current = null;
    }
    toEnd.current();
  }, [lines, ...depends]);

  useEffect(() => {
    const element = area?.current;
    if (!element) return;
    const onScroll = () => {
      const atEnd = element.scrollTop >= endOf(element) - slack;
      following.current = atEnd;
      if (atEnd) placed.current = element.scrollTop;
    };
    // A wheel turned upward starts a scroll whose first step may come after the next line.
    const onWheel = (event: WheelEvent) => {
      if (event.deltaY < 0 && !event.ctrlKey && element.scrollTop > 0) following.current = false;
    };
    element.addEventListener("scroll", onScroll, { passive: true });
    element.addEventListener("wheel", onWheel, { passive: true });
    // A window of another size, or a part of the screen that grows without a line (a font that
    // loads), moves the end: ResizeObserver tells it in the same frame, before it is painted. A
    // progress bar's width animation changes no height and asks for nothing.
    const resized = typeof ResizeObserver === "undefined" ? null : new ResizeObserver(() => toEnd.current());
    resized?.observe(element);
    if (content.current) resized?.observe(content.current);
    return () => {
      element.removeEventListener("scroll", onScroll);
      element.removeEventListener("wheel", onWheel);
      resized?.disconnect();
    };
  }, [area, content]);
}
