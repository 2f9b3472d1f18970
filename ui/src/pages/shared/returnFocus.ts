// A dialog opened without its kit's trigger would leave the focus on the page's body when it
// closes: it goes back to the control that opened it instead.
export function returnFocus(event: Event, opener: HTMLElement | null): void {
  event.preventDefault();
  opener?.focus();
}
