// A modal dialog; Escape is handled by the main window, which knows which
// dialog is shown.
export function Dialog({ title, children, actions, kind }) {
  return (
    <div class="scrim">
      <div class={kind ? `dialog ${kind}` : "dialog"} role="dialog" aria-modal="true" aria-label={title}>
        <h2>{title}</h2>
        <div class="dialog-body">{children}</div>
        <div class="dialog-actions">{actions}</div>
      </div>
    </div>
  );
}
