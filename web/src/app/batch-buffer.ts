/**
 * Collects streamed items and hands them on in one call at most once per interval, so a scan
 * that emits many small batches re-renders a few times a second instead of once per event.
 */
export class BatchBuffer<T> {
  private pending: T[] = [];
  private timer: ReturnType<typeof setInterval> | null = null;

  constructor(
    private readonly deliver: (items: T[]) => void,
    private readonly intervalMs = 200,
  ) {}

  push(items: readonly T[]): void {
    if (items.length === 0) return;
    for (const it of items) this.pending.push(it);
    if (this.timer === null) this.timer = setInterval(() => this.flush(), this.intervalMs);
  }

  flush(): void {
    if (this.timer !== null) {
      clearInterval(this.timer);
      this.timer = null;
    }
    if (this.pending.length === 0) return;
    const out = this.pending;
    this.pending = [];
    this.deliver(out);
  }

  /** Drops what is pending without delivering it (the run it belonged to is gone). */
  discard(): void {
    if (this.timer !== null) {
      clearInterval(this.timer);
      this.timer = null;
    }
    this.pending = [];
  }
}
