// The order of names on every list, the same as the back end's: the root collation (English has
// no tailoring of its own) at base sensitivity, so letter case and accents count for nothing and
// a letter with an accent stands beside its base letter. The locale is named, never the page's
// own, so the order is the same under any LANG: a default one could be Swedish (Ä after Z) or
// POSIX (capitals first).
const collator = new Intl.Collator("en", { sensitivity: "base", usage: "sort" });

export function compareNames(a: string, b: string): number {
  return collator.compare(a, b);
}

function compareCodePoints(a: string, b: string): number {
  let i = 0;
  let j = 0;
  while (i < a.length && j < b.length) {
    const x = a.codePointAt(i) as number;
    const y = b.codePointAt(j) as number;
    if (x !== y) return x < y ? -1 : 1;
    i += x > 0xffff ? 2 : 1;
    j += y > 0xffff ? 2 : 1;
  }
  return (i < a.length ? 1 : 0) - (j < b.length ? 1 : 0);
}

// Names that compare equal go by id, as the back end breaks the same ties.
export function compareByNameThenId(a: { name: string; id: string }, b: { name: string; id: string }): number {
  return compareNames(a.name, b.name) || compareCodePoints(a.id, b.id);
}
