// The wizard's step views: a title and subtitle, the step's rows with their
// state badges, and the bar with "Back" and the step's actions. Everything
// they show is text; hub names never become markup.
import { usePage } from "../context.js";
import { formatBytes } from "../format.js";
import { formatLeft, overall, spaceToFree } from "../progress.js";
import { Banner } from "../components/Banner.jsx";
import { Qr } from "../components/Qr.jsx";
import { errorReason } from "../errors.js";
import { NETWORK_TEXTS, formatElapsed, memoryFacts, missingOthers, rowState } from "./logic.js";

const SHOW_ELAPSED_AFTER_MS = 3000;

const STATE_TONE = { ok: "green", warn: "orange", fail: "red", pending: "grey" };

function Badge({ tone, text }) {
  return <span class={`badge ${tone}`}>{text}</span>;
}

function StateBadge({ state }) {
  const { t } = usePage();
  const known = STATE_TONE[state] ? state : "pending";
  return <Badge tone={STATE_TONE[known]} text={t("wiz.state." + known)} />;
}

function WizRow({ icon, title, detail, tone, children }) {
  return (
    <div class="wiz-row" data-icon={icon}>
      <div class="wiz-row-text">
        <div class="wiz-row-title">{title}</div>
        {detail && <div class={tone === "red" ? "wiz-row-detail red" : "wiz-row-detail"}>{detail}</div>}
      </div>
      <div class="wiz-row-end">{children}</div>
    </div>
  );
}

function Bar({ value }) {
  const share = Number.isFinite(value) ? Math.min(1, Math.max(0, value)) : 0;
  return (
    <div class="bar" role="progressbar" aria-valuenow={Math.round(share * 100)}>
      <div style={{ width: `${share * 100}%` }} />
    </div>
  );
}

function Frame({ title, subtitle, banner, children, back, buttons, footer }) {
  const { t } = usePage();
  return (
    <>
      {banner}
      <h1>{title}</h1>
      {subtitle && <p class="subtitle">{subtitle}</p>}
      <div class="wiz-rows">{children}</div>
      {footer && <p class="wiz-footer">{footer}</p>}
      <div class="wiz-actions">
        {back && (
          <button type="button" onClick={back}>
            {t("wiz.back")}
          </button>
        )}
        <span class="spacer" />
        {buttons}
      </div>
    </>
  );
}

function Button({ label, onClick, primary, disabled }) {
  return (
    <button type="button" class={primary ? "primary" : ""} disabled={disabled} onClick={onClick}>
      {label}
    </button>
  );
}

// The key, or its platform variant, when the dictionary has it.
const keyIf = (t, key) => (t.has(key) ? key : null);

function Language({ actions, back }) {
  const { t, lang } = usePage();
  return (
    <Frame
      title={t("lang.title")}
      subtitle={t("lang.subtitle")}
      back={back}
      footer={t("lang.footer")}
      buttons={<Button primary label={t("wiz.continue")} onClick={actions.next} />}
    >
      {["en", "vi"].map((l) => (
        <button type="button" key={l} class={l === lang ? "wiz-choice chosen" : "wiz-choice"} onClick={() => actions.setLanguage(l)}>
          <span>{t("lang." + l)}</span>
          {l === lang && <span class="tick">✓</span>}
        </button>
      ))}
    </Frame>
  );
}

function checkTexts(c, t, lang) {
  switch (c.id) {
    case "os":
      // "sys.os" is the platform's own requirement ("sys.os.linux" here).
      return { title: c.value, detail: t(keyIf(t, "sys.os." + c.reason) ?? "sys.os") };
    case "cpu":
      return { title: t("sys.cpu", { cpu: c.value, n: c.number }) };
    case "memory": {
      const m = memoryFacts(c.number);
      const size = t("sys.gb", { n: m.gb });
      const detail = { fail: "sys.memory.fail", warn: "sys.memory.warn" }[c.state] ?? "sys.memory.ok";
      return { title: t("sys.memory", { size }), detail: t(detail, { n: m.cameras }) };
    }
    case "disk": {
      const size = formatBytes(c.number, lang);
      const detail = c.state === "fail" ? "sys.disk.fail" : c.reason === "low" ? "sys.disk.low" : "sys.disk.ok";
      return { title: t("sys.disk", { size }), detail: t(detail, { path: c.value }) };
    }
    case "accel": {
      let detail = c.value;
      if (c.reason === "directml") detail = t("sys.accel.directml", { gpu: c.value.replace(/^DirectML: /, "") });
      else if (t.has("sys.accel." + c.reason)) detail = t("sys.accel." + c.reason);
      return { title: t("sys.accel"), detail };
    }
    default:
      return { title: c.value || c.id };
  }
}

function System({ state, actions, back }) {
  const { t, lang } = usePage();
  const checks = state.checks;
  const failing = (checks ?? []).some((c) => c.state === "fail");
  return (
    <Frame
      title={t("sys.title")}
      subtitle={t("sys.subtitle")}
      back={back}
      buttons={
        failing ? (
          <Button label={t("wiz.checkAgain")} onClick={actions.checkAgain} />
        ) : (
          <Button primary label={t("wiz.continue")} onClick={actions.next} disabled={!checks} />
        )
      }
    >
      {!checks && <p class="wiz-loading">{t("sys.loading")}</p>}
      {(checks ?? []).map((c) => {
        const { title, detail } = checkTexts(c, t, lang);
        return (
          <WizRow key={c.id} icon={c.id} title={title} detail={detail} tone={c.state === "fail" ? "red" : ""}>
            {c.id === "disk" && c.state !== "ok" && <Button label={t("sys.openStorage")} onClick={actions.openStorage} />}
            <StateBadge state={c.state} />
          </WizRow>
        );
      })}
    </Frame>
  );
}

const COMP_TONE = { error: "red", running: "blue", fetched: "green", system: "green" };

function Components({ state, actions, back }) {
  const { t, lang } = usePage();
  const { components, progress, downloading, fetchError } = state;
  const list = components ?? [];
  const size = (n) => formatBytes(n, lang, false);
  const totals = overall(list, progress);
  const missing = missingOthers(list).length > 0;
  let banner = null;
  if (fetchError && fetchError.code !== "paused") {
    const code = fetchError.code;
    const text =
      code === "bad_hash"
        ? t("comp.badHash")
        : code === "no_space"
          ? t("comp.noSpace", { size: size(spaceToFree(list)) })
          : NETWORK_TEXTS[code]
            ? t(NETWORK_TEXTS[code])
            : t("comp.failed", { reason: errorReason(fetchError.text) });
    banner = (
      <Banner text={text}>
        {fetchError.asset && <span class="banner-detail">{t("comp.oneFailed", { name: fetchError.asset })}</span>}
      </Banner>
    );
  }
  let buttons;
  if (downloading) buttons = <Button label={t("comp.pause")} onClick={actions.pause} />;
  else if (fetchError) {
    buttons = (
      <>
        {fetchError.code === "no_space" && <Button label={t("comp.openStorage")} onClick={actions.openStorage} />}
        <Button primary label={t("wiz.tryAgain")} onClick={actions.fetchAll} />
      </>
    );
  } else if (missing) buttons = <Button primary label={t("comp.download")} onClick={actions.fetchAll} />;
  else buttons = <Button primary label={t("wiz.continue")} onClick={actions.next} disabled={!components} />;
  return (
    <Frame
      title={t("comp.title")}
      subtitle={totals.total > 0 ? t("comp.subtitle", { size: size(totals.total) }) : t("comp.subtitleNone")}
      banner={banner}
      back={back}
      buttons={buttons}
    >
      {!components && <p class="wiz-loading">{t("comp.loading")}</p>}
      {downloading && totals.count > 0 && (
        <div class="wiz-overall">
          <div>{t("comp.overall", { n: totals.fileNumber, total: totals.count })}</div>
          <div class="wiz-row-detail">
            {totals.left !== null
              ? t("comp.overallLeft", { done: size(totals.done), total: size(totals.total), left: formatLeft(totals.left, t) })
              : `${size(totals.done)} / ${size(totals.total)}`}
          </div>
          <Bar value={totals.total > 0 ? totals.done / totals.total : 0} />
        </div>
      )}
      {list.map((c) => {
        const rs = rowState(c, progress, downloading, fetchError?.asset);
        const p = progress[c.asset];
        const nameKey = "comp.name." + c.asset;
        const title = t.has(nameKey) ? t(nameKey, { version: c.version }).trim() : c.asset;
        let detail;
        if (c.asset === "ffmpeg") detail = c.bundled ? t("comp.bundled") : c.path || t("comp.notFound");
        else if (rs === "running") {
          detail =
            p.speed > 0
              ? t("comp.progressSpeed", { size: size(c.size), done: size(p.done), total: size(p.total), speed: size(p.speed) })
              : t("comp.progress", { done: size(p.done), total: size(p.total) });
        } else if (rs === "waiting") detail = t("comp.sizeWaiting", { size: size(c.size) });
        else if (rs === "error") detail = errorReason(fetchError.text);
        else detail = size(c.size);
        const tone = COMP_TONE[rs] ?? (c.asset === "ffmpeg" && rs === "missing" ? "orange" : "grey");
        return (
          <WizRow key={c.asset} icon="component" title={title} detail={detail} tone={rs === "error" ? "red" : ""}>
            {rs === "running" && <Bar value={p.total > 0 ? p.done / p.total : 0} />}
            <Badge tone={tone} text={t("comp.badge." + rs)} />
          </WizRow>
        );
      })}
    </Frame>
  );
}

function Service({ state, actions, back }) {
  const { t, info } = usePage();
  const { service, now } = state;
  let worker;
  if (service.phase === "running") {
    worker = <WizRow icon="worker" title={t("svc.worker")} detail={t("svc.running", { version: service.status?.version ?? "" })}><StateBadge state="ok" /></WizRow>;
  } else if (service.phase === "failed") {
    // The reason, then where to find more: the log, one click away.
    worker = (
      <>
        <WizRow icon="worker" title={t("svc.worker")} detail={service.error} tone="red">
          <StateBadge state="fail" />
        </WizRow>
        <WizRow icon="log" title={t("svc.failedFix")}>
          <Button label={t("svc.openLog")} onClick={actions.openLog} />
        </WizRow>
      </>
    );
  } else {
    const elapsed = now - service.startedAt;
    const detail =
      service.phase === "starting" && service.startedAt > 0 && elapsed >= SHOW_ELAPSED_AFTER_MS
        ? `${t("svc.preparingOther")} ${t("svc.soFar", { time: formatElapsed(elapsed) })}`
        : t("svc.preparingOther");
    worker = (
      <WizRow icon="worker" title={t("svc.worker")} detail={detail}>
        <StateBadge state="pending" />
      </WizRow>
    );
  }
  return (
    <Frame
      title={t("svc.title")}
      subtitle={t("svc.subtitle")}
      back={back}
      buttons={
        service.phase === "failed" ? (
          <Button primary label={t("wiz.tryAgain")} onClick={actions.startService} />
        ) : (
          <Button primary label={t("wiz.continue")} onClick={actions.next} disabled={service.phase !== "running"} />
        )
      }
    >
      {worker}
      <WizRow icon="folder" title={t("svc.dataFolder")} detail={info.data_dir} />
    </Frame>
  );
}

// The first existing key among the candidates.
const firstKey = (t, keys) => keys.find((k) => t.has(k)) ?? null;

function Permissions({ state, actions, back }) {
  const { t } = usePage();
  const perms = state.perms ?? [];
  const failing = perms.some((c) => c.state === "fail");
  return (
    <Frame
      title={t("perm.title")}
      subtitle={t("perm.subtitle")}
      back={back}
      footer={t.has("perm.footer") ? t("perm.footer") : null}
      buttons={
        <>
          {failing && <Button label={t("wiz.checkAgain")} onClick={actions.recheck} />}
          <Button primary label={t("wiz.continue")} onClick={actions.next} />
        </>
      }
    >
      {!state.perms && <p class="wiz-loading">{t("perm.loading")}</p>}
      {perms.map((c) => {
        const detailKey = firstKey(t, ["perm." + c.id + "." + c.reason]);
        const badgeKey = firstKey(t, ["perm.badge." + c.reason]);
        const action = c.actions[0];
        const actionKey = action && firstKey(t, ["perm.action." + c.id + "." + action, "perm.action." + action]);
        return (
          <WizRow
            key={c.id}
            icon={c.id}
            title={t("perm." + c.id)}
            detail={detailKey ? t(detailKey, { n: c.number }) : ""}
            tone={c.state === "fail" ? "red" : ""}
          >
            {action && <Button label={actionKey ? t(actionKey) : action} onClick={() => actions.fix(c.id, action)} />}
            {badgeKey ? <Badge tone={STATE_TONE[c.state] ?? "grey"} text={t(badgeKey)} /> : <StateBadge state={c.state} />}
          </WizRow>
        );
      })}
      {state.fixError && <p class="error">{state.fixError}</p>}
    </Frame>
  );
}

function Pair({ state, actions, back }) {
  const { t } = usePage();
  const { ov, pairing } = state;
  const owner = ov.status.owner_name;
  const banner = ov.running ? null : <Banner text={t("banner.notRunning")} />;
  if (owner) {
    return (
      <Frame title={t("pair.title")} banner={banner} back={back} buttons={<Button primary label={t("wiz.continue")} onClick={actions.next} />}>
        <WizRow icon="owner" title={t("pair.owner")} detail={owner}>
          <Badge tone="green" text={t("pair.paired")} />
        </WizRow>
      </Frame>
    );
  }
  const code = pairing && !pairing.paired ? pairing.code : "";
  return (
    <Frame
      title={t("pair.title")}
      subtitle={t("pair.subtitle")}
      banner={banner}
      back={back}
      buttons={<Button label={t("wiz.later")} onClick={actions.next} />}
    >
      {code && (
        <div class="wiz-pair">
          <Qr rows={pairing.qr} label={t("pair.title")} />
          <div>
            <div class="wiz-row-detail">{t("pair.orEnter")}</div>
            <div class="wiz-code">{code}</div>
          </div>
        </div>
      )}
      <ol class="wiz-pair-steps">
        {["setup.step1", "setup.step2", "setup.step3"].map((k) => (
          <li key={k}>{t(k)}</li>
        ))}
      </ol>
      <WizRow icon="phone" title={t("pair.waiting")} detail={t("pair.attempts")}>
        <div class="bar running">
          <div />
        </div>
      </WizRow>
    </Frame>
  );
}

function Done({ state, actions }) {
  const { t } = usePage();
  const { ov } = state;
  const s = ov.status;
  return (
    <Frame
      title={t("done.title")}
      subtitle={t("done.subtitle")}
      buttons={
        <>
          <Button label={t("done.close")} onClick={() => actions.finish(true)} />
          <Button primary label={t("done.openStatus")} onClick={() => actions.finish(false)} />
        </>
      }
    >
      <WizRow
        icon="worker"
        title={t("done.worker")}
        detail={ov.running ? t("done.running", { version: s.version }) : t("done.notRunning")}
        tone={ov.running ? "" : "red"}
      >
        <Badge tone={ov.running ? "green" : "red"} text={ov.running ? t("wiz.state.ok") : t("done.notRunning")} />
      </WizRow>
      <WizRow icon="owner" title={t("done.owner")} detail={s.owner_name || t("done.notPaired")}>
        <Badge tone={s.owner_name ? "green" : "grey"} text={s.owner_name ? t("done.paired") : t("wiz.state.pending")} />
      </WizRow>
      <WizRow icon="cameras" title={s.enabled > 0 ? t("done.cameras", { n: s.enabled }) : t("done.addCameras")}>
        {!(s.enabled > 0) && <Badge tone="grey" text={t("done.next")} />}
      </WizRow>
    </Frame>
  );
}

const VIEWS = {
  language: Language,
  system: System,
  components: Components,
  service: Service,
  permissions: Permissions,
  pair: Pair,
  done: Done,
};

export function StepView({ name, state, actions, back }) {
  const View = VIEWS[name];
  return <View state={state} actions={actions} back={back} />;
}
