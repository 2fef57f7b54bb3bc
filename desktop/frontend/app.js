// A minimal front end: shows the command table, calls app_version and app_capabilities through
// the bridge, listens to operation events, opens a project in its panel, and reports what it saw.

// The project panel: a folder is opened as a project (registered first when it is not; a path
// that names no folder is refused and nothing is made), then its branch, changes, conflicts and
// first timeline page are shown and read again whenever the project's state changes. Every
// failure is shown as its own text.
const panel = (() => {
  const qm = window.__QM__;
  const $ = (id) => document.getElementById(id);
  let projectId = null;
  let rendering = Promise.resolve();
  let capabilities = null;
  let last = null;  // the answers the panel shows

  const showError = (text) => {
    $("project-error").textContent = text;
    $("project-error").hidden = false;
    $("project-view").hidden = true;
  };
  const errorText = (e) => (typeof e === "string" ? e : JSON.stringify(e));
  const statusName = (s) => (typeof s === "string" ? s : Object.keys(s)[0]);
  const fill = (list, items) => {
    list.replaceChildren(...items.map((node) => {
      const li = document.createElement("li");
      li.append(...node);
      return li;
    }));
  };

  async function render() {
    // The changed paths are loaded when the project has none cached yet; the status then reads
    // them with the branch from the service's state.
    await qm.invoke("get_changed_paths", { projectId });
    const status = await qm.invoke("working_copy_status", { projectId });
    const page = await qm.invoke("get_timeline_commits", { projectId });
    const changes = status.entries.filter((e) =>
      statusName(e.worktree_status) !== "Unchanged" || statusName(e.index_status) !== "Unchanged");
    const conflicts = status.in_progress.conflict_paths || [];
    $("branch").textContent = status.branch === null ? "(none)" : status.branch;
    $("change-count").textContent = "(" + changes.length + ")";
    fill($("changes"), changes.map((e) => [statusName(e.worktree_status) + " " + e.path]));
    $("conflict-count").textContent = "(" + conflicts.length + ")";
    fill($("conflicts"), conflicts.map((p) => [p]));
    fill($("timeline"), page.map((item) => {
      const parts = [item.commit.message.split("\n")[0]];
      for (const [flag, word] of [["is_local_only", "local"], ["is_remote_only", "remote"]]) {
        if (!item[flag]) continue;
        const mark = document.createElement("span");
        mark.className = "mark " + word;
        mark.textContent = word;
        parts.push(mark);
      }
      return parts;
    }));
    $("project-error").hidden = true;
    $("project-view").hidden = false;
    last = { status, page };
    return last;
  }

  // Renders one after another, so a state event during a render reads the state once more.
  function rerender() {
    rendering = rendering.then(render).catch((e) => showError(errorText(e)));
    return rendering;
  }

  // Whether the path names a folder, or the text to show: a mistyped folder is never made.
  // describe_external_file answers only for a file; for anything else it tells what it found.
  async function folderCheck(path) {
    try {
      await qm.invoke("describe_external_file", { path });
      return path + " is a file, not a folder.";
    } catch (e) {
      const text = errorText(e);
      if (text === path + " is not a file") return null;
      if (text.startsWith("cannot read " + path + ": No such file or directory"))
        return "The folder " + path + " does not exist.";
      return text;
    }
  }

  async function open(path) {
    projectId = null;
    try {
      if (capabilities === null) capabilities = await qm.invoke("app_capabilities", {});
      const probe = await qm.invoke("detect_local_repo", { path });
      if (probe.vcs_type === "git" && !capabilities.git) {
        showError("This build of Quillmarrow does not support Git projects.");
        return null;
      }
      const projects = await qm.invoke("list_projects");
      let project = projects.find((p) => p.path === path);
      if (!project) {
        const refusal = await folderCheck(path);
        if (refusal !== null) {
          showError(refusal);
          return null;
        }
        const name = path.replace(/[\\/]+$/, "").split(/[\\/]/).pop() || path;
        const args = { name, path };
        if (probe.vcs_type) args.vcs = probe.vcs_type;
        project = await qm.invoke("create_project", args);
      }
      await qm.invoke("open_project", { projectId: project.id });
      projectId = project.id;
      return await render();
    } catch (e) {
      showError(errorText(e));
      return null;
    }
  }

  for (const section of ["changes", "history", "tree", "branches", "pull_state"]) {
    qm.listen("vcs://state/" + section, (e) => {
      if (projectId !== null && e.payload === projectId) rerender();
    });
  }
  $("open-form").addEventListener("submit", (e) => {
    e.preventDefault();
    open($("folder").value.trim());
  });

  // What the panel shows, as text.
  function shown() {
    const texts = (id) => [...$(id).children].map((li) => li.textContent);
    const rect = $("project").getBoundingClientRect();
    return {
      error: $("project-error").hidden ? null : $("project-error").textContent,
      branch: $("project-view").hidden ? null : $("branch").textContent,
      changes: texts("changes"),
      conflicts: texts("conflicts"),
      timeline: [...$("timeline").children].map((li) => li.firstChild.textContent),
      marks: [...$("timeline").children].map((li) =>
        [...li.querySelectorAll(".mark")].map((m) => m.textContent)),
      rect: { x: Math.round(rect.x), y: Math.round(rect.y), width: Math.round(rect.width),
              height: Math.round(rect.height) },
    };
  }
  return { open, shown, idle: () => rendering, answers: () => last };
})();

(async () => {
  const qm = window.__QM__;
  const report = {};
  const folderGiven = new Promise((resolve) => qm.listen("selftest://folder", (e) => resolve(e.payload)));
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
  // The self test's folder, typed into the panel and opened as a user does.
  const folder = await folderGiven;
  report.project = null;
  if (folder) {
    document.getElementById("folder").value = folder;
    await panel.open(folder);
    await panel.idle();
    const answers = panel.answers();
    report.project = { shown: panel.shown(), answers };
  }
  requestAnimationFrame(() => requestAnimationFrame(() => qm.emit("frontend://report", report)));
})();
