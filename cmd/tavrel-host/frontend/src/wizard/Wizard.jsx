// The first-run setup wizard. Props: setup (SetupInfo's reply, read),
// onLanguage(lang) when a language is chosen, onFinish(page) to open the
// main window on that page.
import { usePage } from "../context.js";

export function Wizard({ onFinish }) {
  const { t } = usePage();
  return (
    <div class="wizard">
      <h1>{t("wiz.title")}</h1>
      <button type="button" class="primary" onClick={() => onFinish("status")}>
        {t("wiz.continue")}
      </button>
    </div>
  );
}
