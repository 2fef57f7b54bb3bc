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
  // Arguments nested n levels deep; past the limit the call is refused, not copied.
  const nested = (n) => { let v = {}; for (let i = 1; i < n; ++i) v = [v]; return v; };
  const depth = (v) => { let n = 0; while (v !== undefined && typeof v === "object") { ++n; v = Array.isArray(v) ? v[0] : undefined; } return n; };
  report.at_limit = await settle(q.invoke("echo", nested(127)).then(depth));
  report.past_limit = await settle(q.invoke("echo", nested(128)));
  // The page's own JSON writer gives up long before 60,000 levels; such a text is posted as it
  // is, under the id the next call takes. That call's own answer comes second, so the promise
  // settles with the answer to the text (or with "second" when the text got none).
  const raw = (text) => {
    const id = new q.Channel(() => {}).id + 1;
    window.webkit.messageHandlers.qm.postMessage(
      '{"kind":"invoke","id":' + id + ',"cmd":"echo","args":' + text + "}");
    return settle(q.invoke("echo", "second"));
  };
  report.far_past_limit = await raw("[".repeat(60000) + "]".repeat(60000));
  // A lone surrogate (a split emoji) cannot be read as UTF-8; the call still gets its answer.
  report.lone_surrogate = await settle(q.invoke("echo", { s: "a\ud800b" }));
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
