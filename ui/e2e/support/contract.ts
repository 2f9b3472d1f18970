// Answers written from the records' JSON form for commands that still answer "not available
// yet"; contract.e2e.test.ts compares each with the real back end's answer.
import { operation } from "../../src/test/records";

// The record builder of the unit tests, so the contract holds for those records too.
export function runningOperation(id: string, source: string, destination: string): Record<string, unknown> {
  return { ...operation({ id, sourceDatabase: source, destinationDatabase: destination }) };
}

export type Shape = Record<string, string>;

// Keys with their JSON types; a null matches any type, as nullable members are null until set.
export function shapeOf(value: Record<string, unknown>): Shape {
  const shape: Shape = {};
  for (const [key, member] of Object.entries(value)) {
    shape[key] = member === null ? "null" : Array.isArray(member) ? "array" : typeof member;
  }
  return shape;
}

export function shapeDifferences(fake: Record<string, unknown>, real: Record<string, unknown>): string[] {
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
