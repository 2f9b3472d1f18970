import { beforeEach, describe, expect, it } from "vitest";
import { useProfileStore } from "./profiles";
import { profile } from "../test/records";

const names = () => useProfileStore.getState().profiles.map((p) => p.id);

beforeEach(() => useProfileStore.setState({ profiles: [], loaded: false }));

describe("ProfileStore.upsert", () => {
  it("sorts by name ignoring case and accents and keeps equal names in their order", () => {
    useProfileStore.setState({ profiles: [profile("1", "éclair"), profile("2", "beta")] });
    const { upsert } = useProfileStore.getState();
    upsert(profile("3", "Eclair"));
    upsert(profile("4", "Alpha"));
    upsert(profile("5", "delta"));
    expect(names()).toEqual(["4", "2", "5", "1", "3"]);
  });

  it("replaces an entry with the same id and resorts it", () => {
    useProfileStore.setState({ profiles: [profile("1", "a"), profile("2", "b")] });
    useProfileStore.getState().upsert(profile("1", "c"));
    expect(useProfileStore.getState().profiles.map((p) => `${p.id}:${p.name}`)).toEqual(["2:b", "1:c"]);
  });

  it("remove drops the entry", () => {
    useProfileStore.setState({ profiles: [profile("1", "a"), profile("2", "b")] });
    useProfileStore.getState().remove("1");
    expect(names()).toEqual(["2"]);
  });
});
