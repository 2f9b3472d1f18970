import { describe, expect, it } from "vitest";
import { motionAt } from "./motion";

describe("stepped motion", () => {
  it("turns an eighth a step, and with reduced motion every fourth step without flowing", () => {
    const turns = (reduced: boolean) => Array.from({ length: 9 }, (_, step) => motionAt(step, reduced).rotate);
    expect(turns(false)).toEqual([0, 45, 90, 135, 180, 225, 270, 315, 0].map((d) => `rotate(${d}deg)`));
    expect(turns(true)).toEqual([0, 0, 0, 0, 45, 45, 45, 45, 90].map((d) => `rotate(${d}deg)`));
    const flow = (reduced: boolean) => Array.from({ length: 9 }, (_, step) => motionAt(step, reduced).flowOffset);
    expect(flow(false)).toEqual(["0px", "0px", "-7px", "-7px", "-14px", "-14px", "-21px", "-21px", "0px"]);
    expect(new Set(flow(true))).toEqual(new Set(["0px"]));
  });

});
