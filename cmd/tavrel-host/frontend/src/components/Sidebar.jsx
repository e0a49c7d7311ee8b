// The product mark, the eight pages and the hub's name and version. The
// window keeps the system's own title bar, so no window buttons are drawn.
import { usePage } from "../context.js";

const ENTRIES = ["setup", "status", "account", "storage", "sound", "owner", "reset", "logs"];

export function Sidebar({ page, ov, onOpen }) {
  const { t } = usePage();
  return (
    <nav class="sidebar">
      <div class="brand">
        <span class="mark" aria-hidden="true" />
        <span>{t("app.name")}</span>
      </div>
      <ul>
        {ENTRIES.map((p) => (
          <li key={p}>
            <button
              type="button"
              class={p === page ? "nav current" : "nav"}
              aria-current={p === page ? "page" : undefined}
              data-nav={p}
              onClick={() => onOpen(p)}
            >
              {t("nav." + p)}
            </button>
          </li>
        ))}
      </ul>
      <footer>
        <div class="hub-name">{ov.status.name || t("sidebar.unnamed")}</div>
        {ov.status.version && <div class="muted">{t("sidebar.version", { version: ov.status.version })}</div>}
      </footer>
    </nav>
  );
}
