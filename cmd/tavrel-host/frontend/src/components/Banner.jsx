export function Banner({ text, children }) {
  return (
    <div class="banner warn" role="alert">
      <span>{text}</span>
      {children}
    </div>
  );
}
