// Keeps the feed rows of the settings page up to date: polls /status.json
// about once a second and shows each feed's state, level and listener
// count, adding and removing rows as feeds come and go; the Listen links
// play a feed here instead of opening the stream. Nothing else on the page
// changes, so a half-typed field or an open "Advanced" stays as it is. The
// page works without it: the server renders every row as it is.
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

  function element(tag, className, text) {
    var e = document.createElement(tag);
    if (className) e.className = className;
    if (text) e.textContent = text;
    return e;
  }

  // A new feed's row, as the server renders one that is not live yet.
  function makeRow(feed) {
    var row = element("li", "feed");
    row.setAttribute("data-room", feed.room);
    row.setAttribute("data-channel", String(feed.channel));
    row.appendChild(document.createTextNode(feed.label + ": "));
    row.appendChild(element("span", "bad state", "connecting"));
    var live = element("span", "live");
    live.hidden = true;
    var meter = element("meter", "level");
    meter.min = -60;
    meter.max = 0;
    meter.low = -40;
    meter.high = -6;
    meter.optimum = -20;
    meter.value = -60;
    meter.setAttribute("aria-label", "Level of " + feed.label);
    meter.hidden = true;
    var link = element("a", "listen");
    link.setAttribute("role", "button");
    link.setAttribute("href", "/listen?room=" + encodeURIComponent(feed.room));
    [" ", meter, " ", element("span", "listeners", "0 listening"), " ", link].forEach(
      function (part) {
        live.appendChild(typeof part === "string" ? document.createTextNode(part) : part);
      });
    row.appendChild(live);
    label(row, "Listen", false);
    return row;
  }

  // The feed list in the status's order: rows of feeds still there stay
  // (one that plays here plays on), new feeds get a row, gone ones lose it.
  function update(status) {
    var box = document.getElementById("feed-list");
    if (!box) return;
    var feeds = status.feeds || [];
    var old = {};
    rows().forEach(function (row) { old[row.getAttribute("data-room")] = row; });
    var list = box.querySelector("ul");
    if (feeds.length === 0) {
      if (playing) stop();
      if (list) {
        box.textContent = "";
        box.appendChild(element("p", "muted",
          "No feeds right now. They start when an event's comms open."));
      }
      return;
    }
    if (!list) {
      box.textContent = "";
      box.appendChild(element("p", "", "Feeds now:"));
      list = box.appendChild(element("ul"));
    }
    var wanted = {};
    feeds.forEach(function (feed, i) {
      var row = old[feed.room] || makeRow(feed);
      wanted[feed.room] = true;
      if (list.children[i] !== row) list.insertBefore(row, list.children[i] || null);
      showState(row, feed);
      showLive(row, feed);
    });
    Object.keys(old).forEach(function (room) {
      if (wanted[room]) return;
      if (playing === old[room]) stop();
      old[room].remove();
    });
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
