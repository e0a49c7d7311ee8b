// A dialog's action: busy while it runs, its failure text kept for display.
// A reply that comes after the dialog closed changes nothing.
import { useEffect, useRef, useState } from "preact/hooks";

export function useAction() {
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState("");
  const alive = useRef(true);
  useEffect(() => () => (alive.current = false), []);
  const run = (work, failText) => {
    setBusy(true);
    setError("");
    return Promise.resolve()
      .then(work)
      .then(
        () => alive.current && setBusy(false),
        (e) => {
          if (!alive.current) return;
          setBusy(false);
          setError(failText(e));
        },
      );
  };
  return { busy, error, setError, run };
}
