import { CircleCheckIcon, CircleDashedIcon, OctagonXIcon } from "lucide-react";

export function TestResultIcon({ ok }: { ok: boolean | null | undefined }) {
  if (ok === true) return <CircleCheckIcon className="size-4 text-success" aria-label="Last test succeeded" role="img" />;
  if (ok === false) return <OctagonXIcon className="size-4 text-destructive" aria-label="Last test failed" role="img" />;
  return <CircleDashedIcon className="size-4 text-muted-foreground" aria-label="Not tested" role="img" />;
}
