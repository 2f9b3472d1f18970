import { readFileSync } from "node:fs";
import { describe, expect, it } from "vitest";
import { compareByNameThenId } from "./nameOrder";

// The same cases the back end's profile list is tested with.
const groups = JSON.parse(
  readFileSync(new URL("../../../tests/fixtures/name_order.json", import.meta.url), "utf8"),
) as Array<{ case: string; ordered: Array<[string, string]> }>;

describe("name order", () => {
  it.each(groups.map((g) => [g.case, g.ordered] as const))("%s", (_case, ordered) => {
    const entries = ordered.map(([id, name]) => ({ id, name }));
    for (const start of [[...entries].reverse(), [...entries.slice(1), entries[0]]]) {
      expect(start.sort(compareByNameThenId).map((e) => e.id)).toEqual(ordered.map(([id]) => id));
    }
  });
});
