import { useEffect, useState } from "react";
import { Loader2Icon } from "lucide-react";
import { toast } from "sonner";
import { api } from "../lib/api";
import { isFinishedStatus } from "../lib/labels";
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
import { useLiveOperationStore } from "../stores/liveOperations";
import { quitDialogText } from "./quitText";

// `onCount` sets the count the dialog shows; null closes it.
export function QuitConfirmDialog({ count, onCount }: { count: number | null; onCount: (count: number | null) => void }) {
  const [quitting, setQuitting] = useState(false);
  const finishedCounter = useLiveOperationStore((s) => s.finishedCounter);
  const open = count !== null;

  // While the user decides, clones may end: when it opens and after each finished clone, the
  // dialog asks the back end how many still run, and closes once none does. The window then
  // stays open; closing it again quits at once.
  useEffect(() => {
    if (!open || quitting) return;
    let current = true;
    api.activeOperations().then(
      (operations) => {
        if (!current) return;
        const running = operations.filter((operation) => !isFinishedStatus(operation.status)).length;
        onCount(running > 0 ? running : null);
      },
      () => undefined,
    );
    return () => {
      current = false;
    };
  }, [open, quitting, finishedCounter, onCount]);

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
      open={open}
      onOpenChange={(next) => {
        if (!next && !quitting) onCount(null);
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
