// Logs: recent events, the admin journal and the log export.
import { usePage } from "../context.js";
import { call } from "../host.js";
import { errorCode } from "../errors.js";
import { formatDate, formatTime } from "../format.js";
import { actionText, eventText, recentEvents } from "../logs.js";
import { Row, Section } from "../components/Row.jsx";

export function LogsPage({ ov, journal, note, setNote }) {
  const { t, lang } = usePage();
  const events = recentEvents(ov);
  const entries = journal.slice(0, 8);
  const exportLogs = () => {
    setNote(null);
    call("ExportLogs").then(
      (path) => setNote({ ok: true, text: t("logs.saved", { path: String(path) }) }),
      (e) => {
        const code = errorCode(e);
        setNote({ ok: false, text: code === "no_log" ? t("logs.noLog") : code });
      },
    );
  };
  return (
    <div class="page">
      <h1>{t("logs.title")}</h1>
      <Section title={t("logs.recent")}>
        {events.length === 0 && <Row title={t("logs.empty")} />}
        {events.map((e, i) => {
          const { what, sub } = eventText(e, t, lang);
          return <Row key={i} title={`${formatTime(e.at_ms, lang)} · ${what}`} detail={sub || undefined} />;
        })}
      </Section>
      <Section title={t("logs.admin")}>
        {entries.length === 0 && <Row title={t("logs.empty")} />}
        {entries.map((e, i) => (
          <Row
            key={i}
            title={`${formatDate(e.at_ms, lang)} · ${actionText(e, t)}`}
            detail={e.os_user ? t("logs.user", { user: e.os_user }) : undefined}
          />
        ))}
      </Section>
      <div class="row-actions">
        <button type="button" name="export" onClick={exportLogs}>
          {t("logs.export")}
        </button>
      </div>
      {note && (
        <p class={note.ok ? "note" : "error"} role={note.ok ? "status" : "alert"}>
          {note.text}
        </p>
      )}
    </div>
  );
}
