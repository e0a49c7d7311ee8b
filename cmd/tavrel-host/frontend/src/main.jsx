// The page's start: theme, Info and SetupInfo, the language, then the
// wizard or the main window.
import { render } from "preact";
import { useEffect, useMemo, useState } from "preact/hooks";
import "./style.css";
import { call } from "./host.js";
import { makeT, pickLang } from "./texts/dict.js";
import { readInfo, readSetupInfo } from "./overview.js";
import { PageContext } from "./context.js";
import { MainWindow, PAGES } from "./main_window.jsx";
import { Wizard } from "./wizard/Wizard.jsx";

const params = new URLSearchParams(location.search);

// "light" or "dark" fixes the scheme; anything else follows the system's
// preference and its changes.
const theme = params.get("theme");
if (theme === "light" || theme === "dark") {
  document.documentElement.dataset.theme = theme;
} else {
  const dark = matchMedia("(prefers-color-scheme: dark)");
  const follow = () => (document.documentElement.dataset.theme = dark.matches ? "dark" : "light");
  follow();
  dark.addEventListener("change", follow);
}

function Root() {
  const [boot, setBoot] = useState(null);
  const [chosenLang, setChosenLang] = useState("");
  const [mainPage, setMainPage] = useState(null);

  useEffect(() => {
    Promise.all([call("Info").then(readInfo, () => readInfo({})), call("SetupInfo").then(readSetupInfo, () => readSetupInfo({}))]).then(
      ([info, setup]) => {
        setBoot({ info, setup });
        if (!setup.needed) setMainPage(PAGES.includes(params.get("page")) ? params.get("page") : "setup");
      },
    );
  }, []);

  const lang = pickLang(chosenLang || params.get("lang"), boot?.info.lang, navigator.language);
  const os = boot?.info.os ?? "";
  const t = useMemo(() => makeT(lang, os), [lang, os]);
  useEffect(() => {
    document.documentElement.lang = lang;
  }, [lang]);

  if (!boot) return null;
  const ctx = { t, lang, os, info: boot.info, setInfo: (info) => setBoot((b) => ({ ...b, info })) };
  return (
    <PageContext.Provider value={ctx}>
      {mainPage === null ? (
        <Wizard setup={boot.setup} onLanguage={setChosenLang} onFinish={(page) => setMainPage(PAGES.includes(page) ? page : "status")} />
      ) : (
        <MainWindow startPage={mainPage} />
      )}
    </PageContext.Provider>
  );
}

render(<Root />, document.getElementById("root"));
