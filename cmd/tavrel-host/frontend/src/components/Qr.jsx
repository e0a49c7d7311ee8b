// The pairing QR code as SVG, from the host's module rows ("0"/"1" text):
// dark modules as rounded squares, the three finder patterns as rounded
// rings with centres; nothing for fewer than 21 rows.
import { qrLayout } from "../qr.js";

export function Qr({ rows, size = 200, label }) {
  const layout = qrLayout(rows);
  if (!layout) return null;
  const { n, modules, finders } = layout;
  const quiet = 2;
  const view = n + quiet * 2;
  return (
    <svg class="qr" width={size} height={size} viewBox={`${-quiet} ${-quiet} ${view} ${view}`} role="img" aria-label={label}>
      <rect x={-quiet} y={-quiet} width={view} height={view} class="qr-bg" />
      {modules.map(([x, y]) => (
        <rect key={`${x},${y}`} x={x + 0.05} y={y + 0.05} width="0.9" height="0.9" rx="0.3" class="qr-dark" />
      ))}
      {finders.map(([x, y]) => (
        <g key={`f${x},${y}`} class="qr-finder">
          <rect x={x + 0.5} y={y + 0.5} width="6" height="6" rx="1.6" fill="none" stroke-width="1" class="qr-ring" />
          <rect x={x + 2} y={y + 2} width="3" height="3" rx="0.8" class="qr-dark" />
        </g>
      ))}
    </svg>
  );
}
