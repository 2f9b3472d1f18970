// The unit tests' record builders against the real back end's records: keys and JSON types.
export type Shape = Record<string, string>;

// Keys with their JSON types; a null matches any type, as nullable members are null until set.
export function shapeOf(value: object): Shape {
  const shape: Shape = {};
  for (const [key, member] of Object.entries(value)) {
    shape[key] = member === null ? "null" : Array.isArray(member) ? "array" : typeof member;
  }
  return shape;
}

export function shapeDifferences(fake: object, real: object): string[] {
  const a = shapeOf(fake);
  const b = shapeOf(real);
  const problems: string[] = [];
  for (const key of new Set([...Object.keys(a), ...Object.keys(b)])) {
    if (!(key in a)) problems.push(`fake lacks ${key}`);
    else if (!(key in b)) problems.push(`real lacks ${key}`);
    else if (a[key] !== "null" && b[key] !== "null" && a[key] !== b[key]) problems.push(`${key}: ${a[key]} vs ${b[key]}`);
  }
  return problems;
}
