// The storage meter: loop video, event clips and pinned clips against the
// free space, with the days left.
import { usePage } from "../context.js";
import { formatBytes } from "../format.js";
import { meter } from "../storage.js";

export function Meter({ storage }) {
  const { t, lang } = usePage();
  if (!storage) return null;
  const m = meter(storage);
  const pct = (v) => (m.whole > 0 ? `${(100 * v) / m.whole}%` : "0%");
  const days = storage.estimated_ring_days;
  const warn = storage.pinned_near_limit || (days !== null && days < 3);
  return (
    <div class="meter">
      <div class="meter-head">
        <span>{t("storage.used", { size: formatBytes(m.used, lang) })}</span>
        <span class="muted">{t("storage.free", { size: formatBytes(m.free, lang) })}</span>
      </div>
      <div class="meter-bar">
        <span class="seg loop" style={{ width: pct(m.loop) }} />
        <span class="seg events" style={{ width: pct(m.events) }} />
        <span class="seg pinned" style={{ width: pct(m.pinned) }} />
      </div>
      <div class="legend">
        <span class="key loop">{t("storage.loop")}</span>
        <span class="key events">{t("storage.events")}</span>
        <span class="key pinned">{t("storage.pinned")}</span>
      </div>
      {days !== null && (
        <div class={warn ? "days orange" : "days muted"}>{t("storage.daysLeft", { n: Math.round(days) })}</div>
      )}
    </div>
  );
}
