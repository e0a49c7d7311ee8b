// The transfer confirmation ("Transfer to a New Owner…", "I Lost My
// iPhone", Reset level 1): what goes now, what stays, then the reset and
// the new pairing code.
import { Dialog } from "../components/Dialog.jsx";
import { usePage } from "../context.js";
import { errorCode, errorReason } from "../errors.js";
import { useAction } from "./useAction.js";

export function TransferDialog({ mode, ov, onCancel, onConfirm }) {
  const { t } = usePage();
  const act = useAction();
  const lost = mode === "lost";
  const hasOwner = ov.status.owner_name !== "";
  const devices = hasOwner ? Math.max(ov.owner ? ov.owner.items.length : 0, 1) : 0;
  const removed = [t("xfer.ownerDevices", { n: devices })];
  if (!lost) removed.push(t("xfer.shares"), t("xfer.notifications"), t("xfer.accountLink"));
  const fail = (e) => (errorCode(e) === "not_authenticated" ? t("sheet.notAuthenticated") : t("sheet.failed", { reason: errorReason(e) }));
  return (
    <Dialog
      title={t(lost ? "xfer.lostTitle" : "xfer.transferTitle")}
      kind="xfer"
      actions={[
        <button type="button" key="c" onClick={onCancel}>
          {t("common.cancel")}
        </button>,
        <button type="button" key="a" class="danger" disabled={act.busy} onClick={() => act.run(onConfirm, fail)}>
          {t("xfer.action")}
        </button>,
      ]}
    >
      <p>{t(lost ? "xfer.lostDetail" : "xfer.transferDetail")}</p>
      <h3>{t("xfer.removed")}</h3>
      <ul class="deleted">
        {removed.map((r) => (
          <li key={r}>{r}</li>
        ))}
      </ul>
      <h3>{t("xfer.stays")}</h3>
      <ul class="kept">
        <li>{t("xfer.stayVideo")}</li>
        <li>{t("xfer.stayCameras")}</li>
        <li>{t("xfer.stayPeople")}</li>
      </ul>
      <p class="muted">{t("xfer.password")}</p>
      {act.error && <p class="error" role="alert">{act.error}</p>}
    </Dialog>
  );
}
