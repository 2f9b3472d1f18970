import { useEffect, useRef, useState } from "react";
import { CheckIcon, CopyIcon } from "lucide-react";
import { toast } from "sonner";
import { Button } from "./ui/button";
import { Tooltip, TooltipContent, TooltipTrigger } from "./ui/tooltip";

// Never fails to its caller: the outcome is told in a toast.
export async function copyToClipboard(text: string, successText = "Copied to clipboard"): Promise<boolean> {
  try {
    await navigator.clipboard.writeText(text);
    toast.success(successText);
    return true;
  } catch {
    toast.error("Could not access the clipboard");
    return false;
  }
}

interface CopyButtonProps {
  text: string;
  label?: string;
  size?: "icon-sm" | "icon-xs";
  showLabel?: boolean;
  className?: string;
}

export function CopyButton({ text, label = "Copy", size = "icon-sm", showLabel = false, className }: CopyButtonProps) {
  const [copied, setCopied] = useState(false);
  const timer = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);
  useEffect(() => () => clearTimeout(timer.current), []);

  const copy = async () => {
    if (!(await copyToClipboard(text))) return;
    setCopied(true);
    clearTimeout(timer.current);
    timer.current = setTimeout(() => setCopied(false), 1500);
  };
  const icon = copied ? <CheckIcon className="text-success" data-copied="" /> : <CopyIcon />;

  if (showLabel) {
    return (
      <Button variant="outline" size={size === "icon-xs" ? "xs" : "sm"} className={className} onClick={copy}>
        {icon}
        {label}
      </Button>
    );
  }
  return (
    <Tooltip>
      <TooltipTrigger asChild>
        <Button variant="ghost" size={size} aria-label={label} className={className} onClick={copy}>
          {icon}
        </Button>
      </TooltipTrigger>
      <TooltipContent>{label}</TooltipContent>
    </Tooltip>
  );
}
