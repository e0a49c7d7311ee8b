// Setup: the pairing code while the hub has no owner, else the owner.
import { usePage } from "../context.js";
import { PairingCode } from "../components/PairingCode.jsx";
import { Row, Section } from "../components/Row.jsx";

export function SetupPage({ ov, pairing }) {
  const { t } = usePage();
  const owner = ov.status.owner_name;
  if (owner) {
    return (
      <div class="page">
        <h1>{t("setup.pairedTitle")}</h1>
        <p class="subtitle">{t("setup.pairedDetail", { name: owner })}</p>
      </div>
    );
  }
  const code = pairing && pairing.code && !pairing.paired ? pairing : null;
  return (
    <div class="page">
      <h1>{t("setup.title")}</h1>
      <p class="subtitle">{t("setup.subtitle")}</p>
      <div class="setup">
        {code ? <PairingCode pairing={code} /> : ov.running && <p class="muted">{t("setup.waiting")}</p>}
        <ol class="steps">
          <li>{t("setup.step1")}</li>
          <li>{t("setup.step2")}</li>
          <li>{t("setup.step3")}</li>
        </ol>
      </div>
      <Section title={t("setup.statusTitle")}>
        <Row title={t("setup.owner")}>{t("common.noneYet")}</Row>
        {code && code.address && <Row title={t("setup.network")}>{code.address}</Row>}
      </Section>
    </div>
  );
}
