// The main window: the sidebar of eight pages, the overview reload (on every
// page change, every 5 s unless a dialog is open, after each change and on
// "refresh"), the host's "page" and "sheet" events, and the one dialog shown
// at a time.
import { useCallback, useEffect, useRef, useState } from "preact/hooks";
import { usePage } from "./context.js";
import { call, latest, on } from "./host.js";
import { NOT_RUNNING, readJournal, readOverview, readPairing } from "./overview.js";
import { pairedAtMs } from "./format.js";
import { Sidebar } from "./components/Sidebar.jsx";
import { Banner } from "./components/Banner.jsx";
import { SetupPage } from "./pages/Setup.jsx";
import { StatusPage } from "./pages/Status.jsx";
import { AccountPage } from "./pages/Account.jsx";
import { StoragePage } from "./pages/Storage.jsx";
import { SoundPage } from "./pages/Sound.jsx";
import { OwnerPage } from "./pages/Owner.jsx";
import { ResetPage } from "./pages/Reset.jsx";
import { LogsPage } from "./pages/Logs.jsx";
import { TransferDialog } from "./dialogs/Transfer.jsx";
import { ConfirmDialog } from "./dialogs/Confirm.jsx";
import { ResetSheet, SHEET_LEVELS } from "./dialogs/ResetSheet.jsx";
import { PickerDialog } from "./dialogs/Picker.jsx";

export const PAGES = ["setup", "status", "account", "storage", "sound", "owner", "reset", "logs"];

// At most one dialog shows: the first open one in this order.
const DIALOG_ORDER = ["xfer", "removal", "sheet", "picker", "move", "block"];

const RELOAD_MS = 5000;

export function MainWindow({ startPage }) {
  const { t } = usePage();
  const [page, setPage] = useState(startPage);
  const [ov, setOv] = useState(NOT_RUNNING);
  const [journal, setJournal] = useState([]);
  const [pairing, setPairing] = useState(null);
  const [startAtLogin, setStartAtLogin] = useState(false);
  const [exportNote, setExportNote] = useState(null);
  const [dialogs, setDialogs] = useState({});
  // After an ownership transfer: the old owner's paired_at and the new code.
  const [transfer, setTransfer] = useState(null);

  // The latest values, for timers and replies that outlive a render.
  const now = useRef({});
  now.current = { page, ov, dialogs };
  const reloads = useRef(latest());
  const pairings = useRef(latest());

  const loadPairing = useCallback(() => {
    const fresh = pairings.current.next();
    call("Pairing").then(
      (p) => fresh() && setPairing(readPairing(p)),
      () => fresh() && setPairing(null),
    );
  }, []);

  // One overview reload; opening says the page was just opened.
  const reload = useCallback(
    (opening = false) => {
      const fresh = reloads.current.next();
      const shown = now.current.page;
      call("Overview").then(
        (reply) => {
          if (!fresh()) return;
          const o = readOverview(reply);
          const changed = o.running !== now.current.ov.running;
          setOv(o);
          if (shown !== "setup") return;
          if (!o.running) {
            pairings.current.reset();
            setPairing(null);
          } else if ((opening || changed) && !o.status.owner_name) {
            loadPairing();
          }
        },
        // The last values stay; only the running state is known to be lost.
        () => {
          if (!fresh()) return;
          setOv((last) => ({ ...last, running: false }));
          if (shown === "setup") {
            pairings.current.reset();
            setPairing(null);
          }
        },
      );
      if (shown === "logs") {
        call("Journal").then((j) => fresh() && now.current.page === "logs" && setJournal(readJournal(j)), () => {});
      }
      if (shown === "status") {
        call("StartAtLogin").then((v) => fresh() && now.current.page === "status" && setStartAtLogin(v === true), () => {});
      }
    },
    [loadPairing],
  );

  const openPage = useCallback(
    (p) => {
      now.current.page = p;
      setPage(p);
      setExportNote(null);
      reload(true);
    },
    [reload],
  );

  const openDialog = useCallback((slot, props) => setDialogs((d) => ({ ...d, [slot]: props })), []);
  const closeDialog = useCallback(
    (slot) =>
      setDialogs((d) => {
        const { [slot]: _, ...rest } = d;
        return rest;
      }),
    [],
  );
  const top = DIALOG_ORDER.find((slot) => dialogs[slot]);

  useEffect(() => openPage(startPage), []);

  useEffect(() => {
    const id = setInterval(() => {
      if (!DIALOG_ORDER.some((slot) => now.current.dialogs[slot])) reload();
    }, RELOAD_MS);
    return () => clearInterval(id);
  }, [reload]);

  useEffect(() => {
    const offs = [
      on("refresh", () => reload()),
      on("page", (p) => PAGES.includes(p) && openPage(p)),
      on("sheet", (p) => {
        if (p === "owner") openDialog("xfer", { mode: "transfer" });
        else if (SHEET_LEVELS.includes(p)) openDialog("sheet", { level: p, xiaomi: true, cloud: true });
        else if (p === "") setDialogs(({ xfer, sheet, ...rest }) => rest);
        else closeDialog("sheet");
      }),
    ];
    return () => offs.forEach((off) => off());
  }, [reload, openPage, openDialog, closeDialog]);

  useEffect(() => {
    const onKey = (e) => {
      if (e.key !== "Escape") return;
      const slot = DIALOG_ORDER.find((s) => now.current.dialogs[s]);
      if (slot) closeDialog(slot);
    };
    document.addEventListener("keydown", onKey);
    return () => document.removeEventListener("keydown", onKey);
  }, [closeDialog]);

  // Starts the transfer flow; resolves when the code is shown, rejects
  // with the error text when the reset failed (the dialog stays).
  const startTransfer = useCallback(async () => {
    const remembered = pairedAtMs(now.current.ov.status.paired_at);
    await call("Reset", { level: "owner", typed: "", reason: t("xfer.reason") });
    closeDialog("xfer");
    setTransfer({ pairedAt: remembered, pairing: null });
    openPage("owner");
    call("Pairing").then(
      (p) => setTransfer((x) => x && { ...x, pairing: readPairing(p) }),
      () => {},
    );
  }, [t, closeDialog, openPage]);

  const pageProps = { ov, reload, openDialog, openPage };
  const body = {
    setup: () => <SetupPage {...pageProps} pairing={pairing} />,
    status: () => <StatusPage {...pageProps} startAtLogin={startAtLogin} setStartAtLogin={setStartAtLogin} />,
    account: () => <AccountPage {...pageProps} />,
    storage: () => <StoragePage {...pageProps} />,
    sound: () => <SoundPage />,
    owner: () => <OwnerPage {...pageProps} transfer={transfer} endTransfer={() => setTransfer(null)} />,
    reset: () => <ResetPage {...pageProps} />,
    logs: () => <LogsPage {...pageProps} journal={journal} note={exportNote} setNote={setExportNote} />,
  }[page];

  const close = () => closeDialog(top);
  const dialog = top && {
    xfer: () => <TransferDialog {...dialogs.xfer} ov={ov} onCancel={close} onConfirm={startTransfer} />,
    removal: () => <ConfirmDialog {...dialogs.removal} onCancel={close} />,
    sheet: () => (
      <ResetSheet
        {...dialogs.sheet}
        ov={ov}
        onCancel={close}
        onDone={(level) => {
          close();
          if (level === "factory") openPage("setup");
          else reload();
        }}
      />
    ),
    picker: () => <PickerDialog {...dialogs.picker} ov={ov} onCancel={close} onDone={() => (close(), reload())} />,
    move: () => <ConfirmDialog {...dialogs.move} onCancel={close} />,
    block: () => <ConfirmDialog {...dialogs.block} onCancel={close} />,
  }[top];

  return (
    <div class="window">
      <Sidebar page={page} ov={ov} onOpen={openPage} />
      <main class="content" data-page={page}>
        {!ov.running && <Banner text={t("banner.notRunning")} />}
        {body()}
      </main>
      {dialog && dialog()}
    </div>
  );
}
