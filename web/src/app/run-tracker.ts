import { nextTaskId } from "./task-ids";

/**
 * The current run of one kind of streamed work. Ids come from the shared task-id counter; a
 * reply or event whose id is not the current one belongs to an older run and is dropped.
 */
export class RunTracker {
  private current = 0;

  start(): number {
    this.current = nextTaskId();
    return this.current;
  }

  /** Ends the current run for this page: its late events and reply are no longer applied. */
  invalidate(): void {
    this.current = 0;
  }

  get id(): number {
    return this.current;
  }

  isCurrent(id: number): boolean {
    return id !== 0 && id === this.current;
  }

  /** An event payload's id (a number, or null when the call sent none) against one run. */
  accepts(payloadId: unknown, runId: number): boolean {
    return typeof payloadId === "number" && payloadId === runId && this.isCurrent(runId);
  }
}
