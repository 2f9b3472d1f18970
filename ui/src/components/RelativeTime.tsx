import { useEffect, useState } from "react";
import { formatDateTime, formatRelativeTime } from "../lib/format";

const MINUTE = 60_000;

// A relative time that stays true while it is shown: it is read again once a minute, the finest
// step it shows past "just now".
export function RelativeTime({ at, className }: { at: string; className?: string }) {
  const [, setTick] = useState(0);
  useEffect(() => {
    const timer = setInterval(() => setTick((n) => n + 1), MINUTE);
    return () => clearInterval(timer);
  }, []);
  return (
    <span className={className} title={formatDateTime(at)}>
      {formatRelativeTime(at)}
    </span>
  );
}
