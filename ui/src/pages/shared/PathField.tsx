import { FolderOpenIcon } from "lucide-react";
import { Button } from "../../components/ui/button";
import { Input } from "../../components/ui/input";
import { Tooltip, TooltipContent, TooltipTrigger } from "../../components/ui/tooltip";
import { openDialog } from "../../lib/shell";

interface PathFieldProps {
  id: string;
  value: string;
  onChange: (value: string) => void;
  placeholder?: string;
  directory?: boolean;
  defaultFolder?: () => Promise<string | null>;
  dialogTitle: string;
  invalid?: boolean;
}

export function PathField({ id, value, onChange, placeholder, directory = false, defaultFolder, dialogTitle, invalid }: PathFieldProps) {
  const label = directory ? "Choose folder" : "Choose file";
  const choose = async () => {
    let defaultPath: string | null = value || null;
    if (!defaultPath && defaultFolder) defaultPath = await defaultFolder().catch(() => null);
    try {
      const chosen = await openDialog({ title: dialogTitle, defaultPath, directory });
      if (chosen) onChange(chosen);
    } catch {
      // A panel that cannot open leaves the typed path as it is.
    }
  };
  return (
    <div className="flex gap-2">
      <Input
        id={id}
        value={value}
        onChange={(e) => onChange(e.target.value)}
        placeholder={placeholder}
        spellCheck={false}
        autoComplete="off"
        aria-invalid={invalid || undefined}
        className="font-mono text-xs"
      />
      <Tooltip>
        <TooltipTrigger asChild>
          <Button type="button" variant="outline" size="icon" aria-label={label} onClick={choose}>
            <FolderOpenIcon />
          </Button>
        </TooltipTrigger>
        <TooltipContent>{label}</TooltipContent>
      </Tooltip>
    </div>
  );
}
