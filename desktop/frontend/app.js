// A minimal front end: shows the command table, calls app_version and app_capabilities through
// the bridge, listens to operation events, and reports what it saw.
(async () => {
  const qm = window.__QM__;
  const report = {};
  const opSeen = new Promise((resolve) =>
    qm.listen("op:started", (e) => { document.getElementById("op").textContent = JSON.stringify(e.payload); resolve(e.payload); }));
  qm.listen("frontend://paint-check", () =>
    requestAnimationFrame(() => requestAnimationFrame(() =>
      qm.emit("frontend://painted", { width: window.innerWidth, height: window.innerHeight }))));
  qm.listen("app://shutdown/flushing", () => {
    document.body.style.opacity = "0.6";
    qm.emit("frontend://flushing-seen", null);
  });
  const commands = await fetch("commands.json").then((r) => r.json());
  const list = document.getElementById("commands");
  for (const c of commands) {
    const li = document.createElement("li");
    li.textContent = c.name;
    if (c.available) li.classList.add("available");
    if (c.sync) li.classList.add("sync");
    list.appendChild(li);
  }
  document.getElementById("count").textContent = "(" + commands.length + ")";
  report.commands = commands.length;
  report.version = await qm.invoke("app_version");
  document.getElementById("version").textContent = "version " + report.version;
  report.capabilities = await qm.invoke("app_capabilities", {});
  document.getElementById("caps").textContent = JSON.stringify(report.capabilities);
  report.video = await qm.invoke("get_video_server");
  try { await qm.invoke("no_such_command"); } catch (e) { report.unknown = e; }
  try { await qm.invoke("path_exists", {}); } catch (e) { report.missing_arg = e; }
  try { await qm.invoke("list_projects"); } catch (e) { report.unavailable = e; }
  qm.emit("frontend://ready", null);
  report.op = await opSeen;
  requestAnimationFrame(() => requestAnimationFrame(() => qm.emit("frontend://report", report)));
})();
