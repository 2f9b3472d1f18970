import { describe, expect, it } from "vitest";
import { motionAt } from "./motion";

describe("stepped motion", () => {
  it("turns a quarter a step, and with reduced motion every fourth step without flowing", () => {
    const turns = (reduced: boolean) => Array.from({ length: 9 }, (_, step) => motionAt(step, reduced).rotate);
    expect(turns(false)).toEqual([0, 90, 180, 270, 0, 90, 180, 270, 0].map((d) => `rotate(${d}deg)`));
    expect(turns(true)).toEqual([0, 0, 0, 0, 90, 90, 90, 90, 180].map((d) => `rotate(${d}deg)`));
    const flow = (reduced: boolean) => Array.from({ length: 9 }, (_, step) => motionAt(step, reduced).flowOffset);
    expect(flow(false)).toEqual(["0px", "-7px", "-14px", "-21px", "0px", "-7px", "-14px", "-21px", "0px"]);
    expect(new Set(flow(true))).toEqual(new Set(["0px"]));
  });

});
