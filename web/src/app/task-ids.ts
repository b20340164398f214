// Every cancellable run (name and content search, listing by kind, duplicate scan) draws its id
// from this one counter: the native task registry is keyed by id alone, so two kinds of work
// numbered separately would collide and cancel each other. The registry and the events are
// shared by every page of the host too (several browser tabs), so each page starts at a random
// point of the range instead of at 1.
function randomStart(): number {
  const v = new Uint32Array(1);
  globalThis.crypto?.getRandomValues?.(v);
  // Below 2^31, so that a page runs a very long time before it wraps.
  return v[0] & 0x7fffffff;
}
let last = randomStart();

export function nextTaskId(): number {
  last = last >= 0xffffffff ? 1 : last + 1;
  return last;
}
