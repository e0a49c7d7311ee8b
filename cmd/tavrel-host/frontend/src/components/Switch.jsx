export function Switch({ checked, disabled, onChange, label, name }) {
  return (
    <label class={disabled ? "switch disabled" : "switch"}>
      <input
        type="checkbox"
        role="switch"
        name={name}
        checked={checked}
        disabled={disabled}
        onChange={(e) => onChange(e.currentTarget.checked)}
      />
      <span class="track" aria-hidden="true" />
      {label && <span class="switch-label">{label}</span>}
    </label>
  );
}
