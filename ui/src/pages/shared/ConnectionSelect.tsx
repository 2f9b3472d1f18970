import { EnvironmentBadge } from "../../components/badges";
import { Select, SelectContent, SelectItem, SelectTrigger, SelectValue } from "../../components/ui/select";
import { connectionTypeLabels, labelOf } from "../../lib/labels";
import { useProfileStore } from "../../stores/profiles";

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
  return (
    <Select value={value ?? ""} onValueChange={onChange}>
      <SelectTrigger id={id}>
        <SelectValue placeholder={placeholder} />
      </SelectTrigger>
      <SelectContent>
        {profiles.map((p) => (
          <SelectItem key={p.id} value={p.id}>
            <span className="truncate">{p.name}</span>
            <EnvironmentBadge environment={p.environment} />
            <span className="text-xs text-muted-foreground">{labelOf(connectionTypeLabels, p.connectionType)}</span>
          </SelectItem>
        ))}
      </SelectContent>
    </Select>
  );
}
