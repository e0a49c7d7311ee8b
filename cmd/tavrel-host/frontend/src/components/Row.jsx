// One labelled row of a page's list: a title, an optional detail and the
// row's value or controls.
export function Row({ title, detail, children, tone }) {
  return (
    <div class={tone ? `row ${tone}` : "row"}>
      <div class="row-text">
        <div class="row-title">{title}</div>
        {detail && <div class="row-detail">{detail}</div>}
      </div>
      {children !== undefined && <div class="row-value">{children}</div>}
    </div>
  );
}

export function Section({ title, children }) {
  return (
    <section class="section">
      {title && <h2>{title}</h2>}
      <div class="rows">{children}</div>
    </section>
  );
}
