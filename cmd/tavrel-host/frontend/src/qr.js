// The QR code's drawing plan from the host's module rows: the dark modules
// outside the three finder patterns, and where those patterns sit.
export function qrLayout(rows) {
  if (!Array.isArray(rows) || rows.length < 21) return null;
  const n = rows.length;
  if (!rows.every((r) => typeof r === "string" && r.length === n)) return null;
  const finders = [
    [0, 0],
    [n - 7, 0],
    [0, n - 7],
  ];
  const inFinder = (x, y) => finders.some(([fx, fy]) => x >= fx && x < fx + 7 && y >= fy && y < fy + 7);
  const modules = [];
  for (let y = 0; y < n; y++) {
    for (let x = 0; x < n; x++) {
      if (rows[y][x] === "1" && !inFinder(x, y)) modules.push([x, y]);
    }
  }
  return { n, modules, finders };
}
