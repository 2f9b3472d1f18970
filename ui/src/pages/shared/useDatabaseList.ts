import { useCallback, useEffect, useRef, useState } from "react";
import { api } from "../../lib/api";
import { withHostKeyTrust } from "../../lib/hostKeyTrust";
import type { AppError, DatabaseSummary } from "../../lib/types";

// The databases of one profile; an answer for another profile, an older reload or a left step is dropped.
export function useDatabaseList(profileId: string | null) {
  const [databases, setDatabases] = useState<DatabaseSummary[] | null>(null);
  const [error, setError] = useState<AppError | null>(null);
  const [loading, setLoading] = useState(false);
  const [reloads, setReloads] = useState(0);
  const current = useRef(0);

  useEffect(() => {
    const ticket = ++current.current;
    setDatabases(null);
    setError(null);
    if (!profileId) {
      setLoading(false);
      return;
    }
    setLoading(true);
    withHostKeyTrust(() => api.listDatabases(profileId)).then(
      (list) => {
        if (ticket !== current.current) return;
        setDatabases(list);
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
  }, [profileId, reloads]);

  const reload = useCallback(() => setReloads((n) => n + 1), []);
  return { databases, error, loading, reload };
}
