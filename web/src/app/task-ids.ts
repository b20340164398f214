// Every cancellable run (name and content search, listing by kind, duplicate scan) draws its id
// from this one counter: the native task registry is keyed by id alone, so two kinds of work
// numbered separately would collide and cancel each other.
let last = 0;

export function nextTaskId(): number {
  last = last >= 0xffffffff ? 1 : last + 1;
  return last;
}
