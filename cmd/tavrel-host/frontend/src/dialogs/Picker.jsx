// The storage limit picker: the row's choices, the current one ticked; a
// choice is sent alone.
import { Dialog } from "../components/Dialog.jsx";
import { usePage } from "../context.js";
import { call } from "../host.js";
import { errorReason } from "../errors.js";
import { GB, PICKERS, isCurrent } from "../storage.js";
import { useAction } from "./useAction.js";

export function choiceText(row, v, t) {
  if (row.unit === "bytes") return t("storage.gb", { n: v / GB });
  return t(v === 1 ? "storage.day" : "storage.daysValue", { n: v });
}

export function PickerDialog({ row: name, ov, onCancel, onDone }) {
  const { t } = usePage();
  const act = useAction();
  const row = PICKERS[name];
  const s = ov.storage;
  if (!row || !s) return null;
  const current = row.current(s);
  const choose = (v) =>
    act.run(async () => {
      await call("SetStorage", row.send(s, v));
      onDone();
    }, (e) => t("storage.saveFailed", { reason: errorReason(e) }));
  return (
    <Dialog
      title={t(row.label)}
      kind="picker"
      actions={
        <button type="button" onClick={onCancel}>
          {t("common.cancel")}
        </button>
      }
    >
      <ul class="choices" role="listbox">
        {row.choices.map((v) => {
          const ticked = isCurrent(v, current);
          return (
            <li key={v}>
              <button type="button" role="option" aria-selected={ticked} class={ticked ? "choice ticked" : "choice"} disabled={act.busy} onClick={() => choose(v)}>
                {choiceText(row, v, t)}
              </button>
            </li>
          );
        })}
      </ul>
      {act.error && <p class="error" role="alert">{act.error}</p>}
    </Dialog>
  );
}
