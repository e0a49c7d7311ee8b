// Sound: the mini PC's output, default volume and test sounds. Audio is
// read at once and every 5 s (not while a change is being saved); a volume
// move is sent 400 ms after the last one, or when the page is left.
import { useEffect, useRef, useState } from "preact/hooks";
import { usePage } from "../context.js";
import { call, latest } from "../host.js";
import { errorCode, errorReason } from "../errors.js";
import { readAudio, testFailure, testResult } from "../sound.js";
import { Row, Section } from "../components/Row.jsx";

const RELOAD_MS = 5000;
const VOLUME_MS = 400;
const TONES = new Set(["chime", "doorbell", "alarm", "beep"]);

export function SoundPage() {
  const { t } = usePage();
  const [audio, setAudio] = useState(null);
  const [loadError, setLoadError] = useState("");
  const [volume, setVolume] = useState(null);
  const [speakLang, setSpeakLang] = useState(null);
  const [tone, setTone] = useState(null);
  const [testing, setTesting] = useState(false);
  const [result, setResult] = useState("");
  const [error, setError] = useState("");
  const saving = useRef(0);
  const reads = useRef(latest());
  const pendingVolume = useRef(null);
  const volumeTimer = useRef(null);
  const alive = useRef(true);

  const load = () => {
    if (saving.current > 0) return;
    const fresh = reads.current.next();
    call("Audio").then(
      (reply) => {
        if (!fresh() || !alive.current) return;
        const a = readAudio(reply);
        setAudio(a);
        setLoadError("");
        if (pendingVolume.current === null) setVolume(a.volume);
        setSpeakLang((l) => l ?? (a.lang === "vi" ? "vi" : "en"));
        setTone((x) => (x !== null && a.tones.includes(x) ? x : a.tones[0] ?? null));
      },
      (e) => {
        if (!fresh() || !alive.current) return;
        setAudio(null);
        const code = errorCode(e);
        setLoadError(
          code === "not_running" ? "" : code.includes("http_404") ? t("sound.oldWorker") : t("sound.readFailed", { reason: errorReason(e) }),
        );
      },
    );
  };

  // A change: reads are held back until it is answered (a read already
  // under way is dropped), then the settings are read again.
  const save = (settings) => {
    saving.current++;
    reads.current.reset();
    setError("");
    return call("SetAudio", settings)
      .catch((e) => alive.current && setError(t("sound.saveFailed", { reason: errorReason(e) })))
      .finally(() => {
        saving.current--;
        if (alive.current) load();
      });
  };

  const sendVolume = () => {
    clearTimeout(volumeTimer.current);
    volumeTimer.current = null;
    const v = pendingVolume.current;
    if (v === null) return;
    pendingVolume.current = null;
    save({ volume: v });
  };

  useEffect(() => {
    load();
    const id = setInterval(load, RELOAD_MS);
    return () => {
      alive.current = false;
      clearInterval(id);
      // A volume still waiting goes out as the page is left.
      sendVolume();
    };
  }, []);

  const moveVolume = (v) => {
    setVolume(v);
    pendingVolume.current = v;
    clearTimeout(volumeTimer.current);
    volumeTimer.current = setTimeout(sendVolume, VOLUME_MS);
  };

  const test = (args) => {
    setTesting(true);
    setResult("");
    call("TestAudio", args)
      .then(
        (reply) => alive.current && setResult(testResult(reply, t)),
        (e) => alive.current && setResult(testFailure(e, t)),
      )
      .finally(() => alive.current && setTesting(false));
  };

  const openSettings = (name) => {
    setError("");
    call("OpenSoundSettings", name).catch((e) => setError(t("sound.openFailed", { reason: errorReason(e) })));
  };

  const settingsRows = (
    <Section title={t("sound.settings")}>
      <Row title={t("sound.settingsDetail")}>
        <button type="button" onClick={() => openSettings("bluetooth")}>
          {t("sound.bluetooth")}
        </button>
        <button type="button" onClick={() => openSettings("sound")}>
          {t("sound.system")}
        </button>
      </Row>
    </Section>
  );

  let body = null;
  if (audio && !audio.available) {
    body = <Row title={t("sound.noSpeaker")} detail={t("sound.noSpeakerDetail")} tone="bad" />;
  } else if (audio) {
    const def = audio.outputs.find((o) => o.default);
    const others = audio.outputs.filter((o) => !o.default || o.id === audio.output);
    const chosenMissing = audio.output !== null && !audio.outputs.some((o) => o.id === audio.output);
    const note = !audio.output_connected ? t("sound.notConnected") : undefined;
    const voiceMissing = audio.voices[speakLang] === false;
    body = (
      <>
        <Section title={t("sound.output")}>
          <ul class="choices" role="listbox">
            <li>
              <button type="button" role="option" aria-selected={audio.output === null} class={audio.output === null ? "choice ticked" : "choice"} onClick={() => save({ output: null })}>
                {def ? t("sound.systemOutputNamed", { name: def.name }) : t("sound.systemOutput")}
              </button>
            </li>
            {others.map((o) => (
              <li key={o.id}>
                <button type="button" role="option" aria-selected={o.id === audio.output} class={o.id === audio.output ? "choice ticked" : "choice"} onClick={() => save({ output: o.id })}>
                  {o.name || o.id}
                </button>
                {o.id === audio.output && note && <div class="row-detail orange">{note}</div>}
              </li>
            ))}
            {chosenMissing && (
              <li>
                <button type="button" role="option" aria-selected="true" class="choice ticked">
                  {audio.output}
                </button>
                <div class="row-detail orange">{t("sound.notConnected")}</div>
              </li>
            )}
          </ul>
        </Section>
        <Section title={t("sound.volume")}>
          <Row title={t("sound.volumeValue", { n: volume ?? audio.volume })} detail={t("sound.volumeDetail")}>
            <input type="range" name="volume" min="0" max="100" step="5" value={volume ?? audio.volume} onInput={(e) => moveVolume(Number(e.currentTarget.value))} />
          </Row>
        </Section>
        <Section title={t("sound.test")}>
          <Row title={t("sound.speak")} detail={voiceMissing ? t(speakLang === "vi" ? "sound.noVoiceVi" : "sound.noVoiceEn") : undefined}>
            <select name="speak_lang" value={speakLang} onChange={(e) => setSpeakLang(e.currentTarget.value)}>
              <option value="en">{t("sound.langEn")}</option>
              <option value="vi">{t("sound.langVi")}</option>
            </select>
            <button type="button" name="speak" disabled={testing || voiceMissing} onClick={() => test({ mode: "speak", lang: speakLang })}>
              {t("sound.speakButton")}
            </button>
          </Row>
          {audio.tones.length > 0 && (
            <Row title={t("sound.tone")}>
              <select name="tone" value={tone} onChange={(e) => setTone(e.currentTarget.value)}>
                {audio.tones.map((x) => (
                  <option key={x} value={x}>
                    {TONES.has(x) ? t("sound.tone." + x) : x}
                  </option>
                ))}
              </select>
              <button type="button" name="play" disabled={testing} onClick={() => test({ mode: "tone", tone })}>
                {t("sound.toneButton")}
              </button>
            </Row>
          )}
          {testing && <p class="muted">{t("sound.playing")}</p>}
          {!testing && result && <p class="note" role="status">{result}</p>}
        </Section>
      </>
    );
  }
  return (
    <div class="page">
      <h1>{t("sound.title")}</h1>
      {loadError && <p class="error" role="alert">{loadError}</p>}
      {body}
      {audio && settingsRows}
      {error && <p class="error" role="alert">{error}</p>}
    </div>
  );
}
