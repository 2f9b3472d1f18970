import { RefreshCwIcon } from "lucide-react";
import { Button } from "../../components/ui/button";
import { Select, SelectContent, SelectItem, SelectTrigger, SelectValue } from "../../components/ui/select";
import { counted, formatBytes } from "../../lib/format";
import type { DatabaseSummary } from "../../lib/types";
import { cn } from "../../lib/utils";
import { useProfileStore } from "../../stores/profiles";
import { readsKeyring } from "../shared/errorToast";

interface DatabaseSelectProps {
  id: string;
  profileId: string | null;
  databases: DatabaseSummary[] | null;
  loading: boolean;
  value: string;
  onChange: (name: string) => void;
  onReload: () => void;
}

export function DatabaseSelect({ id, profileId, databases, loading, value, onChange, onReload }: DatabaseSelectProps) {
  const keyring = useProfileStore((s) => readsKeyring(s.profiles.find((p) => p.id === profileId)));
  const loadingText = keyring ? "Reading the keyring, then loading databases…" : "Loading databases…";
  return (
    <div className="flex gap-2">
      <Select value={value} onValueChange={onChange} disabled={!profileId || loading || !databases}>
        <SelectTrigger id={id}>
          <SelectValue placeholder={loading ? loadingText : "Choose a database"} />
        </SelectTrigger>
        <SelectContent>
          {databases?.map((d) => (
            <SelectItem key={d.name} value={d.name}>
              <span className="flex items-baseline gap-3">
                <span className="font-mono">{d.name}</span>
                <span className="text-xs text-muted-foreground">
                  {counted(d.tableCount, "table", "tables")} · {formatBytes(d.sizeBytes)}
                </span>
              </span>
            </SelectItem>
          ))}
        </SelectContent>
      </Select>
      <Button
        type="button"
        variant="outline"
        size="icon"
        aria-label="Reload databases"
        disabled={!profileId || loading}
        onClick={onReload}
      >
        <RefreshCwIcon className={cn(loading && "animate-spin")} />
      </Button>
    </div>
  );
}
