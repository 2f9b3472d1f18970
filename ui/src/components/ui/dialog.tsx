import type { ComponentProps } from "react";
import { Dialog as Primitive } from "radix-ui";
import { XIcon } from "lucide-react";
import { cn } from "../../lib/utils";
import { useDialogOpener } from "./DialogOpener";

// Shared with the alert dialog, which looks the same.
export const dialogOverlayClass =
  "fixed inset-0 z-50 bg-black/50 data-[state=open]:animate-in data-[state=open]:fade-in-0 data-[state=closed]:animate-out data-[state=closed]:fade-out-0";
// Never taller than the window: header and footer keep their place and a DialogBody between them
// scrolls, so the buttons and what they answer stay in view at any window size.
export const dialogContentClass =
  "fixed top-1/2 left-1/2 z-50 flex max-h-[calc(100dvh-2rem)] w-full max-w-[calc(100%-2rem)] -translate-x-1/2 -translate-y-1/2 flex-col gap-4 rounded-lg border bg-background p-6 shadow-lg duration-150 data-[state=open]:animate-in data-[state=open]:fade-in-0 data-[state=open]:zoom-in-95 data-[state=closed]:animate-out data-[state=closed]:fade-out-0 sm:max-w-lg [&>*]:shrink-0";
export const dialogDescriptionClass = "text-sm text-muted-foreground";

export const Dialog = Primitive.Root;
export const DialogTrigger = Primitive.Trigger;
export const DialogClose = Primitive.Close;

export function DialogContent({
  className,
  children,
  showCloseButton = true,
  onCloseAutoFocus,
  ...props
}: ComponentProps<typeof Primitive.Content> & { showCloseButton?: boolean }) {
  const opener = useDialogOpener(onCloseAutoFocus);
  return (
    <Primitive.Portal>
      <Primitive.Overlay className={dialogOverlayClass} />
      <Primitive.Content
        className={cn(dialogContentClass, className)}
        onCloseAutoFocus={opener.onCloseAutoFocus}
        {...props}
      >
        {opener.capture}
        {children}
        {showCloseButton && (
          <Primitive.Close className="absolute top-4 right-4 rounded-xs opacity-70 transition-opacity hover:opacity-100 [&_svg]:size-4">
            <XIcon />
            <span className="sr-only">Close</span>
          </Primitive.Close>
        )}
      </Primitive.Content>
    </Primitive.Portal>
  );
}

export function DialogHeader({ className, ...props }: ComponentProps<"div">) {
  return <div className={cn("flex flex-col gap-2 text-left", className)} {...props} />;
}

// The part of a dialog that scrolls when the window is too low for it. Its edges reach the
// dialog's own, so that the scroll bar sits at the border and focus rings are not cut.
export function DialogBody({ className, ...props }: ComponentProps<"div">) {
  return (
    <div
      data-dialog-body=""
      className={cn("-mx-6 -my-1 min-h-0 shrink! overflow-y-auto px-6 py-1", className)}
      {...props}
    />
  );
}

export function DialogFooter({ className, ...props }: ComponentProps<"div">) {
  return <div className={cn("flex flex-col-reverse gap-2 sm:flex-row sm:justify-end", className)} {...props} />;
}

export function DialogTitle({ className, ...props }: ComponentProps<typeof Primitive.Title>) {
  return <Primitive.Title className={cn("text-lg leading-tight font-semibold", className)} {...props} />;
}

export function DialogDescription({ className, ...props }: ComponentProps<typeof Primitive.Description>) {
  return <Primitive.Description className={cn(dialogDescriptionClass, className)} {...props} />;
}
