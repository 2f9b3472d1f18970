import { useState, type ReactNode } from "react";
import {
  AlertDialog,
  AlertDialogAction,
  AlertDialogCancel,
  AlertDialogContent,
  AlertDialogDescription,
  AlertDialogFooter,
  AlertDialogHeader,
  AlertDialogTitle,
} from "../../components/ui/alert-dialog";
import { buttonVariants } from "../../components/ui/button";
import { Spinner } from "./Field";

interface ConfirmDialogProps {
  open: boolean;
  onClose: () => void;
  title: ReactNode;
  description: ReactNode;
  cancelLabel?: string;
  confirmLabel: string;
  destructive?: boolean;
  // Resolves true when the action succeeded; only then does the dialog close.
  onConfirm: () => Promise<boolean>;
}

export function ConfirmDialog({
  open,
  onClose,
  title,
  description,
  cancelLabel = "Cancel",
  confirmLabel,
  destructive = false,
  onConfirm,
}: ConfirmDialogProps) {
  const [running, setRunning] = useState(false);
  const confirm = async () => {
    setRunning(true);
    try {
      if (await onConfirm()) onClose();
    } finally {
      setRunning(false);
    }
  };
  return (
    <AlertDialog open={open} onOpenChange={(next) => !next && !running && onClose()}>
      <AlertDialogContent onEscapeKeyDown={(e) => running && e.preventDefault()}>
        <AlertDialogHeader>
          <AlertDialogTitle>{title}</AlertDialogTitle>
          <AlertDialogDescription>{description}</AlertDialogDescription>
        </AlertDialogHeader>
        <AlertDialogFooter>
          <AlertDialogCancel disabled={running}>{cancelLabel}</AlertDialogCancel>
          <AlertDialogAction
            disabled={running}
            className={destructive ? buttonVariants({ variant: "destructive" }) : undefined}
            onClick={(e) => {
              e.preventDefault();
              void confirm();
            }}
          >
            {running && <Spinner />}
            {confirmLabel}
          </AlertDialogAction>
        </AlertDialogFooter>
      </AlertDialogContent>
    </AlertDialog>
  );
}
