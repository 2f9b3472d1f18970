// The order of names on every list, the same as the back end's profile list (SQLite's NOCASE):
// A to Z count as a to z, then names compare by code point, which is the order of their UTF-8
// bytes. No locale takes part, so the order is the same under any LANG.
function fold(point: number): number {
  return point >= 0x41 && point <= 0x5a ? point + 0x20 : point;
}

function compareCodePoints(a: string, b: string, caseless: boolean): number {
  let i = 0;
  let j = 0;
  while (i < a.length && j < b.length) {
    const x = a.codePointAt(i) as number;
    const y = b.codePointAt(j) as number;
    const fx = caseless ? fold(x) : x;
    const fy = caseless ? fold(y) : y;
    if (fx !== fy) return fx < fy ? -1 : 1;
    i += x > 0xffff ? 2 : 1;
    j += y > 0xffff ? 2 : 1;
  }
  return (i < a.length ? 1 : 0) - (j < b.length ? 1 : 0);
}

export function compareNames(a: string, b: string): number {
  return compareCodePoints(a, b, true);
}

// Names that compare equal go by id, as the back end breaks the same ties.
export function compareByNameThenId(a: { name: string; id: string }, b: { name: string; id: string }): number {
  return compareNames(a.name, b.name) || compareCodePoints(a.id, b.id, false);
}
