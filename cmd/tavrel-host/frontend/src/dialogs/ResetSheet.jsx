// The reset sheets of levels "accounts", "video", "recognition" and
// "factory": what is deleted and kept, the level's switches or the typed
// name, and the reset itself.
import { useState } from "preact/hooks";
import { Dialog } from "../components/Dialog.jsx";
import { Switch } from "../components/Switch.jsx";
import { usePage } from "../context.js";
import { call } from "../host.js";
import { errorCode, errorReason } from "../errors.js";
import { useAction } from "./useAction.js";

export const SHEET_LEVELS = ["accounts", "video", "recognition", "factory"];

const LISTS = {
  accounts: { deleted: ["del.xiaomi", "del.cloud"], kept: ["kept.video", "kept.owner"] },
  video: { deleted: ["del.recordings", "del.clips"], kept: ["kept.settings", "kept.pinned"] },
  recognition: { deleted: ["del.people", "del.faces", "del.looks"], kept: ["kept.video", "kept.settings"] },
  factory: { deleted: ["del.video", "del.people", "del.owner", "del.accounts", "del.settings"], kept: [] },
};

const TYPED = new Set(["recognition", "factory"]);

export function ResetSheet({ level, xiaomi = true, cloud = true, ov, onCancel, onDone }) {
  const { t } = usePage();
  const act = useAction();
  const [sw, setSw] = useState({ xiaomi, cloud, keep_pinned: true });
  const [typed, setTyped] = useState("");
  const key = (k) => `sheet.${level}.${k}`;
  const n = ov.grants.length;
  const needsName = TYPED.has(level);
  const blocked = level === "accounts" && !sw.xiaomi && !sw.cloud;

  const fail = (e) => {
    const code = errorCode(e);
    if (code === "name_mismatch") return t("sheet.nameMismatch");
    if (code === "not_authenticated") return t("sheet.notAuthenticated");
    return t("sheet.failed", { reason: errorReason(e) });
  };
  const confirm = () => {
    if (needsName && typed.trim() !== ov.status.name) {
      act.setError(t("sheet.nameMismatch"));
      return;
    }
    const args = { level, typed: typed.trim(), reason: t.has(key("reason")) ? t(key("reason")) : "" };
    if (level === "accounts") Object.assign(args, { xiaomi: sw.xiaomi, cloud: sw.cloud });
    if (level === "video") args.keep_pinned = sw.keep_pinned;
    act.run(async () => {
      await call("Reset", args);
      onDone(level);
    }, fail);
  };
  const lists = LISTS[level];
  return (
    <Dialog
      title={t(key("title"))}
      kind="sheet"
      actions={[
        <button type="button" key="c" onClick={onCancel}>
          {t("common.cancel")}
        </button>,
        <button type="button" key="a" class="danger" disabled={act.busy || blocked} onClick={confirm}>
          {act.busy ? t("sheet.working") : t(key("action"))}
        </button>,
      ]}
    >
      <p>{t(key("detail"))}</p>
      {level === "accounts" && (
        <div class="switches">
          <Switch name="xiaomi" label={t("sheet.accounts.xiaomi")} checked={sw.xiaomi} onChange={(v) => setSw({ ...sw, xiaomi: v })} />
          <Switch name="cloud" label={t("sheet.accounts.cloud")} checked={sw.cloud} onChange={(v) => setSw({ ...sw, cloud: v })} />
        </div>
      )}
      {level === "video" && (
        <div class="switches">
          <Switch
            name="keep_pinned"
            label={t("sheet.video.keepPinned")}
            checked={sw.keep_pinned}
            onChange={(v) => setSw({ ...sw, keep_pinned: v })}
          />
        </div>
      )}
      <h3>{t("sheet.deleted")}</h3>
      <ul class="deleted">
        {lists.deleted.map((k) => (
          <li key={k}>{t(key(k), { n })}</li>
        ))}
      </ul>
      <h3>{t("sheet.kept")}</h3>
      <ul class="kept">
        {lists.kept.length === 0 ? <li>{t("sheet.nothing")}</li> : lists.kept.map((k) => <li key={k}>{t(key(k), { n })}</li>)}
      </ul>
      {needsName && (
        <div class="typed">
          <label>
            {t("sheet.typeName", { name: ov.status.name })}
            <input type="text" name="typed" autocomplete="off" value={typed} onInput={(e) => setTyped(e.currentTarget.value)} />
          </label>
          <p class="muted">{t("sheet.password")}</p>
        </div>
      )}
      {act.error && <p class="error" role="alert">{act.error}</p>}
    </Dialog>
  );
}
