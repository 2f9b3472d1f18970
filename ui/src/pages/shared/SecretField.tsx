import { useState } from "react";
import { EyeIcon, EyeOffIcon, KeyRoundIcon } from "lucide-react";
import { Input } from "../../components/ui/input";
import type { SecretUpdate } from "../../lib/types";
import { secretFromTyping } from "../connections/profileForm";

interface SecretFieldProps {
  id: string;
  hasStored: boolean;
  value: SecretUpdate;
  onChange: (value: SecretUpdate) => void;
  placeholder?: string;
}

export function SecretField({ id, hasStored, value, onChange, placeholder }: SecretFieldProps) {
  const [visible, setVisible] = useState(false);
  const shown =
    value.action === "clear"
      ? "Saved secret will be removed"
      : hasStored
        ? "•••••••• stored in keychain — leave blank to keep"
        : (placeholder ?? "");
  return (
    <div className="grid gap-1.5">
      <div className="relative">
        <Input
          id={id}
          type={visible ? "text" : "password"}
          value={value.action === "set" ? value.value : ""}
          onChange={(e) => onChange(secretFromTyping(e.target.value))}
          placeholder={shown}
          autoComplete="off"
          spellCheck={false}
          className="pr-9"
        />
        <button
          type="button"
          tabIndex={-1}
          aria-label={visible ? "Hide" : "Show"}
          onClick={() => setVisible((v) => !v)}
          className="absolute top-1/2 right-2 -translate-y-1/2 text-muted-foreground hover:text-foreground [&_svg]:size-4"
        >
          {visible ? <EyeOffIcon /> : <EyeIcon />}
        </button>
      </div>
      {hasStored && (
        <p className="flex items-center gap-1.5 text-xs text-muted-foreground">
          <KeyRoundIcon className="size-3.5" />
          {value.action === "clear" ? (
            <>
              Will be removed on save.
              <button type="button" className="text-primary hover:underline" onClick={() => onChange({ action: "keep" })}>
                Undo
              </button>
            </>
          ) : (
            <>
              Saved in the OS keychain.
              <button type="button" className="text-primary hover:underline" onClick={() => onChange({ action: "clear" })}>
                Remove saved secret
              </button>
            </>
          )}
        </p>
      )}
    </div>
  );
}
