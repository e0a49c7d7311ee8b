// Storage: the meter, the data folder (show it, move it) and the four
// limits, each opening its picker.
import { useState } from "preact/hooks";
import { usePage } from "../context.js";
import { call } from "../host.js";
import { errorReason } from "../errors.js";
import { formatBytes, formatBytesPair, tildePath } from "../format.js";
import { PICKERS } from "../storage.js";
import { choiceText } from "../dialogs/Picker.jsx";
import { readInfo } from "../overview.js";
import { Meter } from "../components/Meter.jsx";
import { Row, Section } from "../components/Row.jsx";

export function StoragePage({ ov, reload, openDialog }) {
  const { t, lang, info, setInfo } = usePage();
  const [note, setNote] = useState("");
  const [error, setError] = useState("");
  const s = ov.storage;

  const showFolder = () => {
    setError("");
    call("OpenFolder", "recordings").catch((e) => setError(t("common.failed", { reason: errorReason(e) })));
  };
  const change = () => {
    setError("");
    setNote("");
    call("ChooseDataLocation").then(
      (path) => {
        if (typeof path !== "string" || path === "") return;
        openDialog("move", {
          title: t("storage.moveTitle"),
          detail: t("storage.moveDetail", { path }),
          action: t("storage.move"),
          run: () => call("MoveData", path),
          fail: (e) => t("storage.moveFailed", { reason: errorReason(e) }),
          after: (result) => {
            const to = result && typeof result.to === "string" && result.to ? result.to : path;
            setNote(t("storage.moved", { path: to }));
            call("Info").then((i) => setInfo(readInfo(i)), () => {});
            reload();
          },
        });
      },
      (e) => setError(t("common.failed", { reason: errorReason(e) })),
    );
  };

  const value = (name) => {
    if (!s) return "";
    if (name === "pinned") return t("storage.ofLimit", formatBytesPair(s.pinned_used_bytes, s.pinned_bytes_limit, lang));
    const row = PICKERS[name];
    const v = row.current(s);
    return row.unit === "bytes" ? formatBytes(v, lang) : choiceText(row, v, t);
  };
  return (
    <div class="page">
      <h1>{t("storage.title")}</h1>
      <Section>
        <Meter storage={s} />
      </Section>
      <Section title={t("storage.folder")}>
        <Row title={tildePath(info.data_dir)}>
          <button type="button" onClick={showFolder}>
            {t("storage.show")}
          </button>
          <button type="button" disabled={!info.service_control} onClick={change}>
            {t("storage.change")}
          </button>
        </Row>
        {note && <p class="note" role="status">{note}</p>}
        {error && <p class="error" role="alert">{error}</p>}
      </Section>
      {s && (
        <Section title={t("storage.limits")}>
          {Object.entries(PICKERS).map(([name, row]) => (
            <button type="button" key={name} class="row button-row" data-picker={name} onClick={() => openDialog("picker", { row: name })}>
              <span class="row-title">{t(row.label)}</span>
              <span class="row-value">{value(name)}</span>
            </button>
          ))}
        </Section>
      )}
    </div>
  );
}
