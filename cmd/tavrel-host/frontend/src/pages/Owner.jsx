// Owner and Devices: the owner, their devices, the transfer buttons and the
// approved devices; after a transfer, the new code until a new owner pairs.
import { usePage } from "../context.js";
import { call } from "../host.js";
import { errorReason } from "../errors.js";
import { formatDate, pairedAtMs } from "../format.js";
import { PairingCode } from "../components/PairingCode.jsx";
import { Row, Section } from "../components/Row.jsx";

export function grantName(g) {
  return (g.devices[0] && g.devices[0].name) || g.account_id;
}

function TransferCode({ ov, transfer, onDone }) {
  const { t } = usePage();
  const name = ov.status.owner_name;
  const paired = pairedAtMs(ov.status.paired_at);
  if (name && paired !== transfer.pairedAt) {
    return (
      <div class="page">
        <h1>{t("xfer.newOwner", { name })}</h1>
        <button type="button" class="primary" onClick={onDone}>
          {t("common.done")}
        </button>
      </div>
    );
  }
  const p = transfer.pairing;
  return (
    <div class="page">
      <h1>{t("xfer.codeTitle")}</h1>
      <p class="subtitle">{t("xfer.codeDetail")}</p>
      {p && p.code && !p.paired && <PairingCode pairing={p} />}
      <p class="waiting muted">{t("xfer.waiting")}</p>
    </div>
  );
}

export function OwnerPage({ ov, reload, openDialog, transfer, endTransfer }) {
  const { t, lang } = usePage();
  if (transfer) return <TransferCode ov={ov} transfer={transfer} onDone={endTransfer} />;
  const s = ov.status;
  const owner = ov.owner;
  const devices = owner ? owner.items : [];
  const title = (owner && owner.account_email) || s.owner_name || t("common.noneYet");
  const account = ov.cloud && ov.cloud.account_id;
  const paired = pairedAtMs(s.paired_at);
  let detail = "";
  if (devices.length > 0 && owner.account_id) detail = t("owner.account", { n: devices.length });
  else if (paired !== null) {
    const date = formatDate(paired, lang);
    detail = account ? t("owner.pairedAccount", { date, account }) : t("owner.paired", { date });
  }
  const hasOwner = s.owner_name !== "";
  const fail = (e) => t("owner.failed", { reason: errorReason(e) });
  const remove = (d) =>
    openDialog("removal", {
      title: t("owner.removeTitle", { name: d.name || d.id }),
      detail: t("owner.removeDetail"),
      action: t("owner.remove"),
      destructive: true,
      run: () => call("RemoveOwnerDevice", d.id),
      fail,
      after: () => reload(),
    });
  const block = (g) => {
    const name = grantName(g);
    openDialog("block", {
      title: t(g.blocked ? "owner.unblockTitle" : "owner.blockTitle", { name }),
      detail: t(g.blocked ? "owner.unblockDetail" : "owner.blockDetail"),
      action: t(g.blocked ? "owner.unblock" : "owner.block"),
      destructive: !g.blocked,
      run: () => call("SetGrantBlocked", g.grant_id, !g.blocked),
      fail,
      after: () => reload(),
    });
  };
  // The first paired device cannot be removed here.
  const first = devices.findIndex((d) => d.paired);
  return (
    <div class="page">
      <h1>{t("owner.title")}</h1>
      <Section title={t("owner.ownerTitle")}>
        <Row title={title} detail={detail || undefined} />
      </Section>
      <Section title={t("owner.devices")}>
        {devices.length === 0 && <Row title={t("owner.noDevices")} />}
        {devices.map((d, i) =>
          i === first ? (
            <Row key={d.id} title={d.name || d.id} detail={t("owner.first")} />
          ) : (
            <button type="button" key={d.id} class="row button-row" data-device={d.id} onClick={() => remove(d)}>
              <span class="row-title">{d.name || d.id}</span>
              <span class="row-value">{t("owner.added", { date: formatDate(d.added_ms, lang) })}</span>
            </button>
          ),
        )}
        <div class="row-actions">
          <button type="button" disabled={!hasOwner} onClick={() => openDialog("xfer", { mode: "transfer" })}>
            {t("owner.transfer")}
          </button>
          <button type="button" disabled={!hasOwner} onClick={() => openDialog("xfer", { mode: "lost" })}>
            {t("owner.lost")}
          </button>
        </div>
      </Section>
      <Section title={t("owner.approved")}>
        {ov.grants.length === 0 && <Row title={t("owner.noApproved")} />}
        {ov.grants.map((g) => (
          <button type="button" key={g.grant_id} class="row button-row" data-grant={g.grant_id} onClick={() => block(g)}>
            <span class="row-title">{grantName(g)}</span>
            <span class={g.blocked ? "row-value bad" : "row-value"}>
              {t(g.blocked ? "owner.blocked" : g.role === "admin" ? "owner.admin" : "owner.viewer")}
            </span>
          </button>
        ))}
      </Section>
    </div>
  );
}
