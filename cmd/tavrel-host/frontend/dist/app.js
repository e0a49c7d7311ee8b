// A placeholder page until the web frontend lands: it shows whether the hub
// runs, through the host's bridge.
"use strict";
(function () {
  const params = new URLSearchParams(location.search);
  if (params.get("theme") === "dark") document.body.classList.add("dark");
  const state = document.getElementById("state");
  function show() {
    Host.Overview().then(
      (o) => { state.textContent = o.running ? "The hub is running." : "The hub is not running."; },
      (e) => { state.textContent = String(e); });
  }
  tavrelHost.on("refresh", show);
  show();
})();
