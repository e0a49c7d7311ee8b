// Status: the worker, cameras, server link and owner; start at login; the
// version and update check; paused recording; storage and the cameras.
import { useState } from "preact/hooks";
import { usePage } from "../context.js";
import { call } from "../host.js";
import { errorReason } from "../errors.js";
import { formatDuration } from "../format.js";
import { Banner } from "../components/Banner.jsx";
import { Meter } from "../components/Meter.jsx";
import { Row, Section } from "../components/Row.jsx";
import { Switch } from "../components/Switch.jsx";

export function cameraState(camera, storage) {
  if (!camera.online) return "status.cam.offline";
  const mode = storage?.per_camera.find((c) => c.did === camera.did)?.mode;
  if (mode === "continuous") return "status.cam.continuous";
  if (mode === "off") return "status.cam.off";
  return "status.cam.events";
}

export function serverState(cloud) {
  if (!cloud || !cloud.linked) return "status.notLinked";
  return cloud.online ? "status.connected" : "status.disconnected";
}

export function StatusPage({ ov, reload, startAtLogin, setStartAtLogin }) {
  const { t, info } = usePage();
  const [error, setError] = useState("");
  const [busy, setBusy] = useState(false);
  const s = ov.status;
  const failed = (e) => setError(t("common.failed", { reason: errorReason(e) }));

  const changeStartAtLogin = (on) => {
    setError("");
    call("SetStartAtLogin", on).then(() => setStartAtLogin(on), failed);
  };
  const checkUpdate = () => {
    if (!ov.running || busy) return;
    setBusy(true);
    setError("");
    call("CheckUpdate")
      .then(() => reload(), failed)
      .finally(() => setBusy(false));
  };
  const resume = () => {
    setError("");
    call("SetRecordingPaused", false).then(() => reload(), failed);
  };
  const enabled = ov.cameras.filter((c) => c.enabled);
  return (
    <div class="page two-columns">
      <div class="column">
        <h1>{t("status.title")}</h1>
        {ov.running && s.paused && (
          <Banner text={t("status.paused")}>
            <button type="button" class="primary" onClick={resume}>
              {t("status.resume")}
            </button>
          </Banner>
        )}
        <Section>
          <Row title={t("status.worker")} tone={ov.running ? "good" : "bad"}>
            {ov.running ? t("status.running", { duration: formatDuration(s.uptime, t) }) : t("status.notRunning")}
          </Row>
          <Row title={t("status.cameras")}>{t("status.camerasValue", { online: s.online, enabled: s.enabled })}</Row>
          <Row title={t("status.server")}>{t(serverState(ov.cloud))}</Row>
          <Row title={t("status.owner")}>{s.owner_name || t("common.noneYet")}</Row>
          <Row title={t("status.startAtLogin")}>
            <Switch name="start_at_login" checked={startAtLogin} disabled={!info.service_control} onChange={changeStartAtLogin} />
          </Row>
        </Section>
        <Section title={t("status.version")}>
          <button type="button" class="row button-row" disabled={!ov.running || busy} onClick={checkUpdate}>
            <span class="row-title">{s.version}</span>
            {ov.update && (
              <span class="row-value">
                {ov.update.available ? t("status.updateAvailable", { version: ov.update.latest }) : t("status.upToDate")}
              </span>
            )}
          </button>
        </Section>
        {error && <p class="error" role="alert">{error}</p>}
      </div>
      <div class="column">
        <Section title={t("status.storage")}>
          <Meter storage={ov.storage} />
        </Section>
        <Section title={t("status.camerasTitle")}>
          {enabled.map((c) => (
            <Row key={c.did} title={c.name || c.did} tone={c.online ? undefined : "bad"}>
              {t(cameraState(c, ov.storage))}
            </Row>
          ))}
        </Section>
      </div>
    </div>
  );
}
