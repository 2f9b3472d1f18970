export function quitDialogText(count: number | null | undefined): string {
  const many = count != null && count > 1;
  const subject = many ? `${count} clones are` : "A clone is";
  const object = many ? "them" : "it";
  return `${subject} still running. Quitting cancels ${object} and stops any running mysqldump process. If the destination import has already started, the destination may contain partially imported data; it will not be cleaned up automatically.`;
}
