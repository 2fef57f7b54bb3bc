// Drives the bridge and reports what came back as one "test:report" event.
(async () => {
  const q = window.__QM__;
  q.listen("test:repaint", () =>
    requestAnimationFrame(() => requestAnimationFrame(() => q.emit("test:painted", null))));
  const report = {};
  const settle = async (p) => { try { return { ok: await p }; } catch (e) { return { err: e }; } };
  report.echo = await settle(q.invoke("echo", { a: 1, s: "h\u00e9\u2028llo" }));
  report.bytes = await settle(q.invoke("bytes_len", new Uint8Array([1, 2, 3, 250])));
  report.unknown = await settle(q.invoke("nope", {}));
  report.worker = await settle(q.invoke("from_worker", {}));
  report.failing = await settle(q.invoke("failing", {}));
  const got = [];
  const done = new Promise((resolve) => {
    const ch = new q.Channel((m) => { got.push(m); if (got.length === 3) resolve(); });
    q.invoke("chan", { channel: ch });
  });
  await done;
  report.channel = got;
  const ping = new Promise((resolve) => q.listen("test:ping", (e) => resolve(e.payload)));
  await q.invoke("ask_ping", {});
  report.ping = await ping;
  report.missing_asset = (await fetch("nothere.txt").then((r) => r.status, () => "refused"));
  report.style = getComputedStyle(document.body).backgroundColor;
  report.location = location.href;
  document.getElementById("log").textContent = JSON.stringify(report, null, 1);
  requestAnimationFrame(() => requestAnimationFrame(() => q.emit("test:report", report)));
})();
