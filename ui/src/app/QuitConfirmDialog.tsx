import { useState } from "react";
import { Loader2Icon } from "lucide-react";
import { toast } from "sonner";
import { api } from "../lib/api";
import type { AppError } from "../lib/types";
import {
  AlertDialog,
  AlertDialogCancel,
  AlertDialogContent,
  AlertDialogDescription,
  AlertDialogFooter,
  AlertDialogHeader,
  AlertDialogTitle,
} from "../components/ui/alert-dialog";
import { Button } from "../components/ui/button";
import { quitDialogText } from "./quitText";

export function QuitConfirmDialog({ count, onClose }: { count: number | null; onClose: () => void }) {
  const [quitting, setQuitting] = useState(false);

  const quit = async () => {
    setQuitting(true);
    try {
      // On success the back end ends the application; the dialog stays until then.
      await api.confirmQuit();
    } catch (failure) {
      toast.error((failure as AppError).message);
      setQuitting(false);
    }
  };

  return (
    <AlertDialog
      open={count !== null}
      onOpenChange={(open) => {
        if (!open && !quitting) onClose();
      }}
    >
      <AlertDialogContent
        onEscapeKeyDown={(event) => {
          if (quitting) event.preventDefault();
        }}
      >
        <AlertDialogHeader>
          <AlertDialogTitle>A clone is in progress</AlertDialogTitle>
          <AlertDialogDescription>{quitDialogText(count)}</AlertDialogDescription>
        </AlertDialogHeader>
        <AlertDialogFooter>
          <AlertDialogCancel disabled={quitting}>Keep running</AlertDialogCancel>
          <Button variant="destructive" disabled={quitting} onClick={quit}>
            {quitting && <Loader2Icon className="animate-spin" />}
            Cancel clone and quit
          </Button>
        </AlertDialogFooter>
      </AlertDialogContent>
    </AlertDialog>
  );
}
