// Account: the Xiaomi sign-in, the Tavrelon cloud link and announcing.
import { useState } from "preact/hooks";
import { usePage } from "../context.js";
import { call } from "../host.js";
import { errorReason } from "../errors.js";
import { commonRegion, maskId } from "../format.js";
import { Row, Section } from "../components/Row.jsx";
import { Switch } from "../components/Switch.jsx";

export function AccountPage({ ov, reload, openDialog }) {
  const { t } = usePage();
  const [error, setError] = useState("");
  const s = ov.status;
  const cloud = ov.cloud;
  const region = commonRegion(ov.cameras);
  const n = ov.cameras.length;
  const announce = (on) => {
    setError("");
    call("SetAnnounce", on).then(
      () => reload(),
      (e) => setError(t("account.failed", { reason: errorReason(e) })),
    );
  };
  return (
    <div class="page">
      <h1>{t("account.title")}</h1>
      <Section title={t("account.xiaomiTitle")}>
        {s.xiaomi_logged_in ? (
          <Row
            title={maskId(s.xiaomi_user_id)}
            detail={[n === 1 ? t("account.camera") : t("account.cameras", { n }), region && t("account.region", { region: t.has("region." + region) ? t("region." + region) : region })]
              .filter(Boolean)
              .join(" · ")}
          >
            <button type="button" onClick={() => openDialog("sheet", { level: "accounts", xiaomi: true, cloud: false })}>
              {t("account.signOut")}
            </button>
          </Row>
        ) : (
          <Row title={t("account.notSignedIn")} />
        )}
      </Section>
      <Section title={t("account.cloudTitle")}>
        {cloud && cloud.linked ? (
          <Row title={cloud.account_id} detail={t("account.linked")}>
            <button type="button" onClick={() => openDialog("sheet", { level: "accounts", xiaomi: false, cloud: true })}>
              {t("account.unlink")}
            </button>
          </Row>
        ) : (
          <Row title={t("account.notLinked")} />
        )}
        <Row title={t("account.announce")} detail={t("account.announceDetail")}>
          <Switch name="announce" checked={cloud ? cloud.announce : true} disabled={!ov.running} onChange={announce} />
        </Row>
      </Section>
      {error && <p class="error" role="alert">{error}</p>}
    </div>
  );
}
