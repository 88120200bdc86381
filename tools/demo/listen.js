// The demo's phone: one row per feed of the stand-in Orbel's plan, each able
// to join its room and play it. window.heard[room] holds what is heard (for
// scripted checks): the track's name and the strongest frequency in Hz.
const { Room, RoomEvent, Track } = LivekitClient;
window.heard = {};

function row(feed) {
  const div = document.createElement("div");
  div.className = "feed";
  div.innerHTML = "<b></b><span class=muted></span><p class=state>Not listening.</p>" +
                  "<meter min=0 max=1 value=0></meter><button>Listen</button>";
  div.querySelector("b").textContent = feed.label;
  div.querySelector(".muted").textContent =
      `Dante channel ${feed.danteChannel}, room "${feed.room}"`;
  const state = div.querySelector(".state");
  const meter = div.querySelector("meter");
  const button = div.querySelector("button");
  let room = null, timer = null, audio = null, ctx = null;

  function show(text, cls) { state.textContent = text; state.className = "state " + (cls || ""); }

  async function start() {
    button.textContent = "Stop";
    show("Connecting…");
    const answer = await (await fetch("/token?room=" + encodeURIComponent(feed.room))).json();
    room = new Room();
    room.on(RoomEvent.TrackSubscribed, (track, pub) => {
      if (track.kind !== Track.Kind.Audio) return;
      audio = track.attach();
      document.body.appendChild(audio);
      ctx = new AudioContext();
      const source = ctx.createMediaStreamSource(new MediaStream([track.mediaStreamTrack]));
      const analyser = ctx.createAnalyser();
      analyser.fftSize = 8192;
      source.connect(analyser);
      const bins = new Float32Array(analyser.frequencyBinCount);
      const wave = new Float32Array(analyser.fftSize);
      timer = setInterval(() => {
        analyser.getFloatFrequencyData(bins);
        analyser.getFloatTimeDomainData(wave);
        let best = 1;
        for (let i = 2; i < bins.length; i++) if (bins[i] > bins[best]) best = i;
        const hz = Math.round(best * ctx.sampleRate / analyser.fftSize);
        const rms = Math.sqrt(wave.reduce((s, x) => s + x * x, 0) / wave.length);
        meter.value = Math.min(1, rms * 4);
        window.heard[feed.room] = { track: pub.trackName, hz, rms };
        show(rms > 0.001 ? `Hearing "${pub.trackName}", strongest at about ${hz} Hz.`
                         : `"${pub.trackName}" is silent.`, rms > 0.001 ? "ok" : "");
      }, 250);
    });
    room.on(RoomEvent.TrackUnsubscribed, () => {
      stopAudio();
      show("The feed has stopped. Waiting for it to come back…");
    });
    room.on(RoomEvent.Disconnected, () => { if (room) show("Disconnected.", "bad"); });
    try {
      await room.connect(answer.url, answer.token);
      if (!audio) show("Connected. Waiting for the feed (is the bridge paired?)…");
    } catch (e) {
      show("Can't connect: " + e.message, "bad");
    }
  }

  function stopAudio() {
    if (timer) clearInterval(timer);
    if (audio) audio.remove();
    if (ctx) ctx.close();
    timer = audio = ctx = null;
    meter.value = 0;
    delete window.heard[feed.room];
  }

  async function stop() {
    const r = room;
    room = null;
    stopAudio();
    if (r) await r.disconnect();
    button.textContent = "Listen";
    show("Not listening.");
  }

  button.onclick = () => (room ? stop() : start().catch((e) => show(e.message, "bad")));
  return div;
}

(async () => {
  const { feeds } = await (await fetch("/feeds")).json();
  const list = document.getElementById("feeds");
  list.replaceChildren(...feeds.map(row));
})();
