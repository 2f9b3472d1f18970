import { ShieldAlertIcon, ShieldXIcon } from "lucide-react";
import {
  AlertDialog,
  AlertDialogCancel,
  AlertDialogContent,
  AlertDialogDescription,
  AlertDialogFooter,
  AlertDialogHeader,
  AlertDialogTitle,
} from "../components/ui/alert-dialog";
import { Button, buttonVariants } from "../components/ui/button";
import { CopyButton } from "../components/clipboard";
import { DetailList, DetailRow } from "../components/DetailList";
import { useHostKeyPromptStore } from "../stores/hostKeyPrompt";

export function HostKeyPromptDialog() {
  const pending = useHostKeyPromptStore((s) => s.pending);
  const mismatch = useHostKeyPromptStore((s) => s.mismatch);
  const answer = useHostKeyPromptStore((s) => s.answer);
  const closeMismatch = useHostKeyPromptStore((s) => s.closeMismatch);
  const info = pending?.info;

  return (
    <>
      <AlertDialog
        open={pending !== null}
        onOpenChange={(open) => {
          if (!open) answer(false);
        }}
      >
        <AlertDialogContent>
          <AlertDialogHeader>
            <AlertDialogTitle className="flex items-center gap-2">
              <ShieldAlertIcon className="size-5 text-warning" />
              Unknown SSH host key
            </AlertDialogTitle>
            <AlertDialogDescription>
              Tarnwell has not seen this server before. Verify the fingerprint with the server administrator (for
              example with <code className="rounded bg-muted px-1 font-mono text-xs">ssh-keygen -lf /etc/ssh/ssh_host_*_key.pub</code>{" "}
              on the server) before trusting it.
            </AlertDialogDescription>
          </AlertDialogHeader>
          {info && (
            <div className="rounded-md border bg-muted/40 p-3">
              <DetailList>
                <DetailRow label="Host" value={`${info.host}:${info.port}`} />
                <DetailRow label="Key type" value={info.algorithm} />
                <DetailRow
                  label="Fingerprint"
                  value={
                    <span className="flex items-center gap-1">
                      <span className="font-mono text-xs break-all">{info.fingerprint}</span>
                      <CopyButton text={info.fingerprint} label="Copy fingerprint" size="icon-xs" />
                    </span>
                  }
                />
              </DetailList>
            </div>
          )}
          <AlertDialogFooter>
            {/* The kit's cancel button takes the focus as the dialog opens: the safe answer. */}
            <AlertDialogCancel>Don&apos;t trust</AlertDialogCancel>
            <Button onClick={() => answer(true)}>Trust and connect</Button>
          </AlertDialogFooter>
        </AlertDialogContent>
      </AlertDialog>

      <AlertDialog open={mismatch !== null} onOpenChange={(open) => !open && closeMismatch()}>
        <AlertDialogContent onEscapeKeyDown={(event) => event.preventDefault()}>
          <AlertDialogHeader>
            <AlertDialogTitle className="flex items-center gap-2 text-destructive">
              <ShieldXIcon className="size-5" />
              SSH host key mismatch — connection refused
            </AlertDialogTitle>
            <AlertDialogDescription className="selectable whitespace-pre-wrap">
              {mismatch?.message}
            </AlertDialogDescription>
          </AlertDialogHeader>
          <div className="rounded-md border border-destructive/30 bg-destructive/5 p-3 text-sm text-destructive">
            The server presented a different key than the one previously recorded. This can mean the server was
            reinstalled, or that someone is intercepting the connection. Tarnwell will not connect. If the key was
            legitimately rotated, remove the old key under Settings → Trusted SSH host keys (or from your
            <code className="mx-1 rounded bg-muted px-1 font-mono text-xs">known_hosts</code>) after confirming the new
            fingerprint with the administrator.
            {mismatch?.info && (
              <div className="selectable mt-2 font-mono text-xs break-all">
                Presented: {mismatch.info.algorithm} {mismatch.info.fingerprint}
              </div>
            )}
          </div>
          <AlertDialogFooter>
            <AlertDialogCancel className={buttonVariants()}>I understand</AlertDialogCancel>
          </AlertDialogFooter>
        </AlertDialogContent>
      </AlertDialog>
    </>
  );
}
