import { useCallback, useEffect, useRef, useState } from "react";
import { api } from "../../lib/api";
import { withHostKeyTrust } from "../../lib/hostKeyTrust";
import type { AppError, DatabaseSummary } from "../../lib/types";

// The databases of one profile, listed again when its revision (a saved change of the profile)
// rises; an answer for another profile, an older reload or a left step is dropped.
export function useDatabaseList(profileId: string | null, revision: number) {
  // Kept with the profile it was listed for, so that the render right after a change of profile
  // never offers the previous profile's list.
  const [listed, setListed] = useState<{ profileId: string; databases: DatabaseSummary[] } | null>(null);
  const [error, setError] = useState<AppError | null>(null);
  const [loading, setLoading] = useState(false);
  const [reloads, setReloads] = useState(0);
  const current = useRef(0);

  useEffect(() => {
    const ticket = ++current.current;
    setListed(null);
    setError(null);
    if (!profileId) {
      setLoading(false);
      return;
    }
    setLoading(true);
    withHostKeyTrust(() => api.listDatabases(profileId)).then(
      (list) => {
        if (ticket !== current.current) return;
        setListed({ profileId, databases: list });
        setLoading(false);
      },
      (failure: AppError) => {
        if (ticket !== current.current) return;
        setError(failure);
        setLoading(false);
      },
    );
    return () => {
      if (ticket === current.current) {
        current.current += 1;
        setLoading(false);
      }
    };
  }, [profileId, reloads, revision]);

  const reload = useCallback(() => setReloads((n) => n + 1), []);
  const databases = listed && listed.profileId === profileId ? listed.databases : null;
  return { databases, error, loading, reload };
}
