// The first-run setup wizard: seven steps, each loading what it shows on
// entering (again on every "wizstep" event), moving on by itself once its
// condition holds (at most once per step, never in tour mode), with the
// component download, the service start and the permission fixes.
//
// Props: setup (SetupInfo's reply, read), onLanguage(lang) when a language
// is chosen, onFinish(page) to open the main window on that page.
//
// Every reply is taken only while it is the newest of its kind and its step
// is still shown; every timer belongs to the step that started it.
import { useCallback, useEffect, useRef, useState } from "preact/hooks";
import "./wizard.css";
import { usePage } from "../context.js";
import { call, latest, on } from "../host.js";
import { errorCode, errorReason } from "../errors.js";
import { NOT_RUNNING, readOverview, readPairing } from "../overview.js";
import { assetProgress } from "../progress.js";
import {
  STEPS,
  componentsReady,
  errorAsset,
  parseStep,
  permissionsReady,
  readChecks,
  readComponents,
  readFetchLine,
  standingFetchError,
  systemReady,
} from "./logic.js";
import { StepView } from "./steps.jsx";

const ADVANCE_MS = 1200;
const POLL_MS = 3000;
const TICK_MS = 1000;

export function Wizard({ setup, onLanguage, onFinish }) {
  const { t } = usePage();
  const tour = setup.tour === true;
  const [step, setStep] = useState(0);
  const [furthest, setFurthest] = useState(0);
  const [entry, setEntry] = useState(0);
  const [location, setLocation] = useState(null);
  const [locError, setLocError] = useState("");
  const [checks, setChecks] = useState(null);
  const [components, setComponents] = useState(null);
  const [progress, setProgress] = useState({});
  const [downloading, setDownloading] = useState(false);
  const [fetchError, setFetchError] = useState(null); // {code, text, asset}
  const [perms, setPerms] = useState(null);
  const [fixError, setFixError] = useState("");
  const [service, setService] = useState({ phase: "idle", status: null, error: "", startedAt: 0 });
  const [now, setNow] = useState(Date.now());
  const [ov, setOv] = useState(NOT_RUNNING);
  const [pairing, setPairing] = useState(null);

  const current = useRef({});
  current.current = { step, components, downloading, service, pairing };
  const advanced = useRef(new Set());
  const autoFetched = useRef(false);
  const starting = useRef(false);
  const loads = useRef({
    checks: latest(),
    components: latest(),
    perms: latest(),
    overview: latest(),
    pairing: latest(),
    fetch: latest(),
  });

  const go = useCallback((i) => {
    setStep(i);
    setFurthest((f) => Math.max(f, i));
  }, []);

  // Before the steps: only a macOS install can be in the wrong place.
  useEffect(() => {
    call("AppLocation").then(
      (l) => setLocation(l && l.in_applications === false && !tour ? l : false),
      () => setLocation(false),
    );
  }, []);

  useEffect(
    () =>
      on("wizstep", (payload) => {
        const i = parseStep(payload);
        if (i === null) return;
        go(i);
        setEntry((e) => e + 1);
      }),
    [],
  );

  // A reply of kind, taken only while it is the newest and step still shows.
  const load = useCallback((kind, method, args, take, fail) => {
    const fresh = loads.current[kind].next();
    const shown = current.current.step;
    return call(method, ...args).then(
      (r) => fresh() && current.current.step === shown && take(r),
      (e) => fresh() && current.current.step === shown && fail && fail(e),
    );
  }, []);

  const loadComponents = useCallback(() => {
    const fresh = loads.current.components.next();
    call("Components").then(
      (r) => {
        const list = readComponents(r);
        if (fresh() && list) setComponents(list);
      },
      () => {},
    );
  }, []);

  const loadOverview = useCallback(
    (then) =>
      load(
        "overview",
        "Overview",
        [],
        (r) => {
          const o = readOverview(r);
          setOv(o);
          if (then) then(o);
        },
        () => {
          setOv(NOT_RUNNING);
          if (then) then(NOT_RUNNING);
        },
      ),
    [],
  );

  const loadPerms = useCallback(
    () =>
      load("perms", "Permissions", [], (r) => {
        const list = readChecks(r);
        if (list) setPerms(list);
      }),
    [],
  );

  const loadPairing = useCallback((o) => {
    if (!o.running || o.status.owner_name) {
      loads.current.pairing.reset();
      setPairing(null);
      return;
    }
    load("pairing", "Pairing", [], (r) => setPairing(readPairing(r)), () => setPairing(null));
  }, []);

  // Download progress arrives while FetchComponents is still pending.
  useEffect(
    () =>
      on("fetch", (payload) => {
        const line = readFetchLine(payload);
        if (line.kind === "finished") {
          setDownloading(false);
          loadComponents();
        } else if (line.kind === "progress") {
          setDownloading(true);
          setProgress((p) => ({ ...p, [line.asset]: assetProgress(p[line.asset], line.done, line.total, Date.now()) }));
        } else {
          setDownloading(true);
        }
      }),
    [],
  );

  const fetchAll = useCallback(() => {
    const fresh = loads.current.fetch.next();
    setDownloading(true);
    setFetchError(null);
    call("FetchComponents", []).then(
      () => {
        if (!fresh()) return;
        setDownloading(false);
        loadComponents();
      },
      (e) => {
        if (!fresh()) return;
        const code = errorCode(e);
        // Another download runs: its events keep the list up to date.
        if (code === "busy") return;
        setDownloading(false);
        // A pause is kept too, without a banner: the step offers "Try again".
        const text = String(e);
        setFetchError({ code, text, asset: errorAsset(code, text, current.current.components) });
        loadComponents();
      },
    );
  }, []);

  // Called where the phase becomes "starting": on entering the step with no
  // hub running, and by "Try again".
  const startService = useCallback(() => {
    if (starting.current) return;
    starting.current = true;
    const startedAt = Date.now();
    setNow(startedAt);
    setService({ phase: "starting", status: null, error: "", startedAt });
    call("StartService").then(
      (status) => {
        starting.current = false;
        setService((s) => ({ ...s, phase: "running", status: readOverview({ status }).status }));
      },
      (e) => {
        starting.current = false;
        const code = errorCode(e);
        if (code === "needs_approval") return setService((s) => ({ ...s, phase: "approval" }));
        const error =
          code === "spawn_failed"
            ? t("svc.spawnFailed")
            : code === "not_healthy"
              ? t("svc.notHealthy")
              : t("svc.failed", { reason: errorReason(e) });
        setService((s) => ({ ...s, phase: "failed", error }));
      },
    );
  }, [t]);

  // Loading on entering a step, and again on every "wizstep".
  useEffect(() => {
    const name = STEPS[step];
    if (name === "system") load("checks", "SystemCheck", [], (r) => readChecks(r) && setChecks(readChecks(r)));
    if (name === "components") loadComponents();
    if (name === "service") {
      loadOverview((o) => {
        if (o.running) {
          setService((s) => ({ ...s, phase: "running", status: o.status }));
        } else if (current.current.service.phase === "idle") {
          startService();
        }
      });
    }
    if (name === "pair") loadOverview(loadPairing);
    if (name === "done") {
      loadOverview();
      if (!tour) call("FinishSetup").catch(() => {});
    }
    if (name === "permissions") {
      setFixError("");
      loadPerms();
      const poll = setInterval(loadPerms, POLL_MS);
      return () => clearInterval(poll);
    }
    if (name === "pair") {
      // The code is asked again only when there is none: each ask may make
      // a new one.
      const poll = setInterval(
        () => loadOverview((o) => (!o.running || o.status.owner_name || !current.current.pairing?.code) && loadPairing(o)),
        POLL_MS,
      );
      return () => clearInterval(poll);
    }
  }, [step, entry]);

  // The first time the components step shows something missing.
  useEffect(() => {
    if (STEPS[step] !== "components" || !components || downloading || autoFetched.current) return;
    if (components.some((c) => c.asset !== "ffmpeg" && c.state === "missing")) {
      autoFetched.current = true;
      fetchAll();
    }
  }, [step, components, downloading]);

  // The elapsed time while the service starts.
  useEffect(() => {
    if (STEPS[step] !== "service" || service.phase !== "starting") return;
    const tick = setInterval(() => setNow(Date.now()), TICK_MS);
    return () => clearInterval(tick);
  }, [step, service.phase]);

  // An owner showed up on the pairing step: the code goes, and the wizard
  // ends.
  useEffect(() => {
    if (STEPS[step] !== "pair" || !ov.status.owner_name) return;
    setPairing(null);
    if (!tour) go(STEPS.indexOf("done"));
  }, [step, ov]);

  const shownFetchError = standingFetchError(fetchError, components);
  const ready = {
    system: systemReady(checks),
    components: componentsReady(components, downloading, shownFetchError),
    service: service.phase === "running",
    permissions: permissionsReady(perms),
  }[STEPS[step]];

  useEffect(() => {
    if (!ready || tour || advanced.current.has(step)) return;
    const shown = step;
    const timer = setTimeout(() => {
      if (current.current.step !== shown) return;
      advanced.current.add(shown);
      go(shown + 1);
    }, ADVANCE_MS);
    return () => clearTimeout(timer);
  }, [ready, step]);

  const fix = (id, action) => {
    setFixError("");
    call("PermissionAction", id, action).then(
      () => loadPerms(),
      (e) => {
        if (errorCode(e) !== "cancelled") setFixError(t("perm.failed", { reason: errorReason(e) }));
        loadPerms();
      },
    );
  };

  const finish = (hide) => {
    call("FinishSetup")
      .catch(() => {})
      .then(() => (hide ? call("HideWindow").catch(() => {}) : null))
      .then(() => onFinish("status"));
  };

  if (location === null) return null;
  if (location) {
    return (
      <div class="wizard-move">
        <h1>{t("loc.title")}</h1>
        <p>{t("loc.detail")}</p>
        {location.translocated && <p>{t("loc.translocated")}</p>}
        <button
          type="button"
          class="primary"
          onClick={() =>
            call("MoveToApplications").catch((e) => errorCode(e) !== "cancelled" && setLocError(t("loc.failed", { reason: errorReason(e) })))
          }
        >
          {t("loc.move")}
        </button>
        {locError && <p class="error">{locError}</p>}
      </div>
    );
  }

  const state = { checks, components, progress, downloading, fetchError: shownFetchError, perms, fixError, service, now, ov, pairing };
  const actions = {
    next: () => go(Math.min(step + 1, STEPS.length - 1)),
    setLanguage: (lang) => {
      call("SetLanguage", lang).catch(() => {});
      onLanguage(lang);
    },
    checkAgain: () => load("checks", "SystemCheck", [], (r) => readChecks(r) && setChecks(readChecks(r))),
    openStorage: () => call("OpenSystemSettings", "storage").catch(() => {}),
    openLog: () => call("OpenFolder", "logs").catch(() => {}),
    fetchAll,
    pause: () => call("PauseComponents").catch(() => {}),
    startService,
    recheck: loadPerms,
    fix,
    finish,
  };

  return (
    <div class="wizard">
      <aside class="wizard-side">
        <div class="wizard-product">{t("app.name")}</div>
        <ol class="wizard-steps">
          {STEPS.map((name, i) => (
            <li key={name}>
              <button
                type="button"
                class={i === step ? "current" : i <= furthest ? "reached" : ""}
                disabled={i > furthest}
                aria-current={i === step ? "step" : undefined}
                onClick={() => go(i)}
              >
                <span class="wizard-num">{i < furthest && i !== step ? "✓" : i + 1}</span>
                <span>{t("wiz.step." + name)}</span>
              </button>
            </li>
          ))}
        </ol>
        <div class="wizard-foot">
          <div>{t("wiz.stepOf", { n: step + 1, total: STEPS.length })}</div>
          <div class="bar">
            <div style={{ width: `${((step + 1) / STEPS.length) * 100}%` }} />
          </div>
        </div>
      </aside>
      <main class="wizard-main" data-step={STEPS[step]}>
        <StepView
          name={STEPS[step]}
          state={state}
          actions={actions}
          back={step > 0 && step < STEPS.length - 1 ? () => go(step - 1) : null}
        />
      </main>
    </div>
  );
}
