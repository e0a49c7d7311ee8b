// The pairing QR code and the code digit by digit.
import { usePage } from "../context.js";
import { Qr } from "./Qr.jsx";

export function PairingCode({ pairing, compact }) {
  const { t } = usePage();
  return (
    <div class={compact ? "pairing compact" : "pairing"}>
      <Qr rows={pairing.qr} size={compact ? 160 : 200} label={t("setup.qrLabel")} />
      <div class="code-label muted">{t("setup.orEnter")}</div>
      <div class="code" data-code={pairing.code}>
        {Array.from(pairing.code).map((d, i) => (
          <span key={i} class="digit">
            {d}
          </span>
        ))}
      </div>
    </div>
  );
}
