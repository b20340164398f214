// Escape closes the topmost menu or dialog. Each open menu or dialog puts its closer on a stack
// while it is shown; the last one shown is on top, as it is drawn over the others.
import { useEffect, useRef } from "react";

const open: { close: () => void }[] = [];

/** While `shown`, Escape calls `close` unless something shown later is above it. */
export function useEscapeClose(shown: boolean, close: () => void): void {
  const latest = useRef(close);
  latest.current = close;
  useEffect(() => {
    if (!shown) return;
    const entry = { close: () => latest.current() };
    open.push(entry);
    return () => {
      const i = open.indexOf(entry);
      if (i >= 0) open.splice(i, 1);
    };
  }, [shown]);
}

/** The Escape key: closes the topmost; false when nothing was open. */
export function closeTopmost(): boolean {
  const top = open[open.length - 1];
  if (!top) return false;
  top.close();
  return true;
}
