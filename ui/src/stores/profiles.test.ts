import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { useProfileStore } from "./profiles";
import { profile } from "../test/records";
import { installBridge, removeBridge } from "../test/fakeBridge";
import type { ConnectionProfile } from "../lib/types";

const ids = () => useProfileStore.getState().profiles.map((p) => p.id);
const named = (id: string, name: string, updatedAt = "2026-03-01T10:00:00.000Z"): ConnectionProfile => ({
  ...profile(id, name),
  updatedAt,
});

beforeEach(() => useProfileStore.setState({ profiles: [], loaded: false }));
afterEach(removeBridge);

describe("ProfileStore order", () => {
  it("upsert sorts by name ignoring letter case and accents, equal names by id", () => {
    useProfileStore.setState({ profiles: [profile("3", "éclair"), profile("2", "beta")] });
    const { upsert } = useProfileStore.getState();
    upsert(profile("1", "Eclair"));
    upsert(profile("4", "Alpha"));
    upsert(profile("5", "delta"));
    expect(ids()).toEqual(["4", "2", "5", "1", "3"]);
  });

  it("replaces an entry with the same id and resorts it", () => {
    useProfileStore.setState({ profiles: [profile("1", "a"), profile("2", "b")] });
    useProfileStore.getState().upsert(profile("1", "c"));
    expect(useProfileStore.getState().profiles.map((p) => `${p.id}:${p.name}`)).toEqual(["2:b", "1:c"]);
  });

  // "_x" comes before letters and "É" beside "e", as in the back end's list.
  it("a reload shows the order that edits and duplicates gave", async () => {
    const stored = [named("c", "Staging"), named("a", "staging"), named("b", "_scratch"), named("d", "Zeta"), named("e", "Émile")];
    installBridge({ list_profiles: () => stored });
    await useProfileStore.getState().load();
    const loaded = ids();
    expect(loaded).toEqual(["b", "e", "a", "c", "d"]);

    const { upsert } = useProfileStore.getState();
    upsert(named("f", "staging"));
    upsert(named("d", "emile"));
    const edited = ids();
    expect(edited).toEqual(["b", "d", "e", "a", "c", "f"]);

    const olderBackEndOrder = [named("b", "_scratch"), named("d", "emile"), named("f", "staging"), named("c", "Staging"), named("a", "staging"), named("e", "Émile")];
    installBridge({ list_profiles: () => olderBackEndOrder });
    await useProfileStore.getState().load();
    expect(ids()).toEqual(edited);
    expect(useProfileStore.getState().loaded).toBe(true);
  });

  it("remove drops the entry", () => {
    useProfileStore.setState({ profiles: [profile("1", "a"), profile("2", "b")] });
    useProfileStore.getState().remove("1");
    expect(ids()).toEqual(["2"]);
  });
});
