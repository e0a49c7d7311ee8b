// Reset: five levels from the lightest to the heaviest; the first is the
// transfer flow, the others open their sheet.
import { usePage } from "../context.js";

const LEVELS = ["owner", "accounts", "video", "recognition", "factory"];

export function ResetPage({ openDialog }) {
  const { t } = usePage();
  const open = (level) =>
    level === "owner" ? openDialog("xfer", { mode: "transfer" }) : openDialog("sheet", { level, xiaomi: true, cloud: true });
  return (
    <div class="page">
      <h1>{t("reset.title")}</h1>
      <p class="subtitle">{t("reset.subtitle")}</p>
      <div class="rows">
        {LEVELS.map((level, i) => (
          <button type="button" key={level} class={level === "factory" ? "row button-row danger-row" : "row button-row"} data-level={level} onClick={() => open(level)}>
            <span class="row-text">
              <span class="row-title">{t(`reset.${level}.title`)}</span>
              <span class="row-detail">{t(`reset.${level}.detail`)}</span>
            </span>
            <span class="row-value muted">{t("reset.level", { n: i + 1 })}</span>
          </button>
        ))}
      </div>
      <p class="muted footer-note">{t("reset.footer")}</p>
    </div>
  );
}
