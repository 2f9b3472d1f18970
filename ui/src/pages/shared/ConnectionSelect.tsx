import { EnvironmentBadge } from "../../components/badges";
import { Select, SelectContent, SelectItem, SelectTrigger, SelectValue } from "../../components/ui/select";
import { connectionTypeLabels, environmentLabels, labelOf } from "../../lib/labels";
import type { ConnectionProfile } from "../../lib/types";
import { useProfileStore } from "../../stores/profiles";

function itemText(p: ConnectionProfile): string {
  return [p.name, labelOf(environmentLabels, p.environment), labelOf(connectionTypeLabels, p.connectionType)].join(", ");
}

export function ConnectionSelect({
  id,
  value,
  onChange,
  placeholder = "Choose a connection",
}: {
  id: string;
  value: string | null;
  onChange: (profileId: string) => void;
  placeholder?: string;
}) {
  const profiles = useProfileStore((s) => s.profiles);
  const chosen = profiles.find((p) => p.id === value);
  return (
    <Select value={value ?? ""} onValueChange={onChange}>
      <SelectTrigger id={id} title={chosen ? itemText(chosen) : undefined}>
        <SelectValue placeholder={placeholder} />
      </SelectTrigger>
      <SelectContent>
        {profiles.map((p) => (
          <SelectItem key={p.id} value={p.id}>
            {/* Apart on screen and in the text read out: "Beta, Development, Direct TCP". */}
            <span className="flex min-w-0 items-center gap-2">
              <span className="truncate">{p.name}</span>
              <span className="sr-only">, </span>
              <EnvironmentBadge environment={p.environment} />
              <span className="sr-only">, </span>
              <span className="shrink-0 text-xs text-muted-foreground">{labelOf(connectionTypeLabels, p.connectionType)}</span>
            </span>
          </SelectItem>
        ))}
      </SelectContent>
    </Select>
  );
}
