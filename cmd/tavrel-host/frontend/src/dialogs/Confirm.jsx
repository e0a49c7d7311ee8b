// A yes-or-cancel dialog: run() does the work; on success after(result)
// follows the close, on failure fail(error) is shown in the dialog.
import { Dialog } from "../components/Dialog.jsx";
import { usePage } from "../context.js";
import { useAction } from "./useAction.js";

export function ConfirmDialog({ title, detail, action, destructive, run, fail, after, onCancel }) {
  const { t } = usePage();
  const act = useAction();
  const confirm = () =>
    act.run(async () => {
      const result = await run();
      onCancel();
      after?.(result);
    }, fail);
  return (
    <Dialog
      title={title}
      actions={[
        <button type="button" key="c" onClick={onCancel}>
          {t("common.cancel")}
        </button>,
        <button type="button" key="a" class={destructive ? "danger" : "primary"} disabled={act.busy} onClick={confirm}>
          {action}
        </button>,
      ]}
    >
      {detail && <p>{detail}</p>}
      {act.error && <p class="error" role="alert">{act.error}</p>}
    </Dialog>
  );
}
