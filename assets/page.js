// Keeps the feed rows of the settings page up to date: polls /status.json
// about once a second and shows each feed's state, level and listener
// count; the Listen links play a feed here instead of opening the stream.
// The page works without it: the server renders every row as it is.
"use strict";

(function () {
  var audio = null;
  var playing = null; // the row whose feed plays here, or null

  function rows() {
    return Array.prototype.slice.call(document.querySelectorAll("li.feed"));
  }

  // The same words as the server's row: seconds under a minute, then whole
  // minutes.
  function silenceText(row, seconds) {
    var since = seconds < 60 ? seconds + " s" : Math.floor(seconds / 60) + " min";
    return "live, but silent for " + since + ": check the Dante routing of channel " +
      row.getAttribute("data-channel");
  }

  function showState(row, feed) {
    var state = row.querySelector(".state");
    var text, ok;
    if (feed.live) {
      // Above 0 only once the feed has been quiet for the program's limit.
      var silent = typeof feed.silentSeconds === "number" && feed.silentSeconds > 0;
      text = silent ? silenceText(row, feed.silentSeconds) : "live";
      ok = !silent;
    } else {
      text = feed.error || "connecting";
      ok = false;
    }
    if (state.textContent !== text) state.textContent = text;
    state.className = (ok ? "ok" : "bad") + " state";
  }

  function showLive(row, feed) {
    var live = row.querySelector(".live");
    live.hidden = !feed.live;
    var meter = row.querySelector("meter.level");
    if ("level" in feed) {
      meter.hidden = false;
      var level = typeof feed.level === "number" ? feed.level : -60;
      meter.value = Math.min(0, Math.max(-60, level));
      meter.title = typeof feed.level === "number" ? feed.level + " dBFS" : "no level yet";
    }
    var text = (feed.listeners || 0) + " listening";
    var count = row.querySelector(".listeners");
    if (count.textContent !== text) count.textContent = text;
    if (!feed.live && playing === row) stop();
  }

  function update(status) {
    var byRoom = {};
    (status.feeds || []).forEach(function (f) { byRoom[f.room] = f; });
    var shown = rows();
    var same = shown.length === (status.feeds || []).length;
    shown.forEach(function (row) {
      var feed = byRoom[row.getAttribute("data-room")];
      if (!feed) { same = false; return; }
      showState(row, feed);
      showLive(row, feed);
    });
    // Feeds came or went: the server renders the new rows, unless a feed
    // plays here, which a reload would cut.
    if (!same && !playing) location.reload();
  }

  function poll() {
    fetch("/status.json", { cache: "no-store" })
      .then(function (r) { return r.ok ? r.json() : null; })
      .then(function (s) { if (s) update(s); })
      .catch(function () {})
      .then(function () { setTimeout(poll, 1000); });
  }

  function label(row, text, pressed) {
    var link = row.querySelector("a.listen");
    link.textContent = text;
    link.setAttribute("aria-pressed", pressed ? "true" : "false");
  }

  function stop() {
    if (!playing) return;
    label(playing, "Listen", false);
    playing = null;
    audio.pause();
    audio.removeAttribute("src");
    audio.load();
  }

  function listen(event) {
    var link = event.target.closest("a.listen");
    if (!link) return;
    event.preventDefault();
    var row = link.closest("li.feed");
    var again = playing === row;
    stop();
    if (again) return;
    if (!audio) {
      audio = document.createElement("audio");
      audio.id = "listen-audio";
      audio.addEventListener("ended", stop);
      audio.addEventListener("error", function () { if (audio.getAttribute("src")) stop(); });
      document.body.appendChild(audio);
    }
    playing = row;
    label(row, "Stop", true);
    audio.src = link.getAttribute("href");
    audio.play().catch(function () { if (playing === row) stop(); });
  }

  document.addEventListener("click", listen);
  rows().forEach(function (row) { label(row, "Listen", false); });
  poll();
})();
