// Drives the system's Chromium, headless, for the end-to-end tests.
//
//   node browser.mjs pair PAGE CODE SHOT   opens PAGE, types CODE into the
//                                          pairing form, presses Pair
//   node browser.mjs visit URL SHOT        opens URL and follows wherever it
//                                          leads within 10 seconds
//   node browser.mjs listen URL LABEL SHOT opens the demo's listener page and
//                                          listens to the feed LABEL
//   node browser.mjs phone URL LABEL SECONDS
//                                          the same, then listens for SECONDS
//                                          more and gives the receiver's
//                                          statistics before and after
//   node browser.mjs delay URL LABEL SECONDS
//                                          the same as phone, timing for
//                                          SECONDS each audio packet's receipt
//                                          and each onset of what plays
//   node browser.mjs allow URL SHOT        opens the settings page, measures
//                                          its QR code, presses "Allow phones
//                                          to connect"
//   node browser.mjs settings URL LABEL TEXT SHOT
//                                          opens the settings page, waits for
//                                          TEXT in the row of feed LABEL,
//                                          samples its level meter, presses
//                                          its Listen and analyses what plays
//   node browser.mjs typing URL TEXT LABEL READY SHOT
//                                          opens the settings page, opens
//                                          "Advanced", types TEXT into the
//                                          Orbel address, writes the file
//                                          READY, waits for the feed LABEL
//                                          to appear, and tells what of the
//                                          typing and the open area is left
//
// Prints one JSON object: the final address, the page's title and visible
// text, and the HTTP status of the last document; for listen and phone also
// what was heard and the statistics of the audio received ("stats": the
// codecs of the answer's audio section, the decoder's codec mimeType, which
// is Opus for RED too, packets and payload bytes received, packets lost,
// packets discarded (with RED: the earlier frames it already had),
// samples received and concealed, the jitter buffer's delay summed over
// the samples it emitted, and the audio output's delay summed over the
// samples it played, with their count). For delay also "receipts": [time, RTP timestamp]
// of each audio packet as it reaches the page, before the jitter buffer, and
// "onsets": the time each onset of the received audio plays (a sample above a
// tenth of full scale 200 ms or more after the last such, in the audio graph of
// the page, at the time the context gives for its output), and "latency":
// that context's base and output latencies, in seconds; times are
// milliseconds since the epoch (performance.timeOrigin + performance.now()).
// SHOT is a PNG path.
import { writeFileSync } from "node:fs";
import { chromium } from "playwright-core";

// Keeps every peer connection the page makes, for their statistics.
function recordPeerConnections() {
  window.peerConnections = [];
  const Original = window.RTCPeerConnection;
  window.RTCPeerConnection = class extends Original {
    constructor(...args) {
      super(...args);
      window.peerConnections.push(this);
    }
  };
}

// Sees each audio packet as it arrives, before the jitter buffer, through an
// encoded transform on every receiver: window.receipts gets [time, RTP
// timestamp] of each.
function watchReceipts() {
  window.receipts = [];
  const Original = window.RTCPeerConnection;
  window.RTCPeerConnection = class extends Original {
    constructor(config, ...rest) {
      super({ ...(config || {}), encodedInsertableStreams: true }, ...rest);
      this.addEventListener("track", (e) => {
        const { readable, writable } = e.receiver.createEncodedStreams();
        const audio = e.track.kind === "audio";
        readable.pipeThrough(new TransformStream({
          transform(frame, out) {
            if (audio) window.receipts.push([performance.timeOrigin + performance.now(),
                                             frame.timestamp]);
            out.enqueue(frame);
          },
        })).pipeTo(writable);
      });
    }

    // The flag may not change once made.
    setConfiguration(config) {
      super.setConfiguration({ ...(config || {}), encodedInsertableStreams: true });
    }
  };
}

// Notes, in window.onsets, when each onset of the first live audio track
// being received plays.
async function watchOnsets(page) {
  await page.evaluate(async () => {
    window.onsets = [];
    const track = window.peerConnections.flatMap((pc) => pc.getReceivers())
      .map((r) => r.track).find((t) => t && t.kind === "audio" && t.readyState === "live");
    const ctx = new AudioContext();
    const code = `registerProcessor("onsets", class extends AudioWorkletProcessor {
      constructor() { super(); this.loud = -1; }
      process(inputs) {
        const x = inputs[0] && inputs[0][0];
        if (!x) return true;
        for (let i = 0; i < x.length; i++) {
          if (Math.abs(x[i]) <= 0.1) continue;
          const t = currentTime + i / sampleRate;
          if (this.loud < 0 || t - this.loud >= 0.2) this.port.postMessage(t);
          this.loud = t;
        }
        return true;
      }
    });`;
    await ctx.audioWorklet.addModule(URL.createObjectURL(new Blob([code],
      { type: "application/javascript" })));
    const node = new AudioWorkletNode(ctx, "onsets");
    node.port.onmessage = (e) => {
      const t = ctx.getOutputTimestamp();
      window.onsets.push(performance.timeOrigin + t.performanceTime +
                         1000 * (e.data - t.contextTime));
    };
    ctx.createMediaStreamSource(new MediaStream([track])).connect(node);
    node.connect(ctx.destination);
    await ctx.resume();
    window.onsetContext = ctx;
  });
}

// The statistics of the first audio stream being received, or null.
async function audioStats(page) {
  return page.evaluate(async () => {
    // The codecs of the section with mid in sdp, in its order: "audio/opus", ...
    const answerCodecs = (sdp, mid) => {
      const section = sdp.split(/\r?\nm=/).find((m) => m.includes(`\na=mid:${mid}\r`));
      if (!section) return [];
      const names = {};
      for (const [, pt, name] of section.matchAll(/a=rtpmap:(\d+) ([^/\s]+)/g)) {
        names[pt] = "audio/" + name.toLowerCase();
      }
      return section.split(/\r?\n/)[0].split(" ").slice(3).map((pt) => names[pt] || pt);
    };
    for (const pc of window.peerConnections) {
      if (pc.connectionState === "closed") continue;
      const report = await pc.getStats();
      for (const s of report.values()) {
        if (s.type !== "inbound-rtp" || s.kind !== "audio") continue;
        const codec = s.codecId ? report.get(s.codecId) : null;
        // Where the decoded audio goes: the delay of the page's audio output.
        const playout = s.playoutId ? report.get(s.playoutId) : null;
        // The audio section of the answer: the codecs both ends agreed on.
        const answer = [pc.currentLocalDescription, pc.currentRemoteDescription]
          .find((d) => d && d.type === "answer");
        const negotiated = answer ? answerCodecs(answer.sdp, s.mid) : [];
        return {
          negotiated,
          mimeType: codec ? codec.mimeType : null,
          packetsReceived: s.packetsReceived, packetsLost: s.packetsLost,
          packetsDiscarded: s.packetsDiscarded, bytesReceived: s.bytesReceived,
          totalSamplesReceived: s.totalSamplesReceived, concealedSamples: s.concealedSamples,
          jitterBufferDelay: s.jitterBufferDelay,
          jitterBufferEmittedCount: s.jitterBufferEmittedCount,
          totalPlayoutDelay: playout ? playout.totalPlayoutDelay : null,
          totalPlayoutSamples: playout ? playout.totalSamplesCount : null,
        };
      }
    }
    return null;
  });
}

const [what, ...args] = process.argv.slice(2);
const browser = await chromium.launch({
  executablePath: process.env.CHROMIUM || "/usr/bin/chromium",
  headless: true,
  args: ["--no-sandbox", "--headless", "--disable-gpu", "--disable-background-networking",
         "--disable-component-update", "--disable-sync",
         "--autoplay-policy=no-user-gesture-required",
         // An audio worklet needs a secure context: for delay, the page's own.
         ...(what === "delay"
           ? [`--unsafely-treat-insecure-origin-as-secure=${new URL(args[0]).origin}`] : [])],
});
let status = null;
let heard = null;
let meter = null;
let before = null;  // allow: the page's text before the button
let qr = null;      // allow: the QR code's width and height as shown
let stats = null;
let receipts = null;  // delay: [time, RTP timestamp] of each audio packet
let onsets = null;    // delay: when each onset played
let latency = null;   // delay: the onsets' audio graph's own latencies
let typing = null;  // typing: the field, the open area and the page after the change
const refused = [];  // what the page's policy blocked
try {
  const page = await browser.newPage();
  await page.addInitScript(recordPeerConnections);
  if (what === "delay") await page.addInitScript(watchReceipts);
  page.on("response", (r) => { if (r.request().isNavigationRequest()) status = r.status(); });
  page.on("console", (m) => {
    if (m.type() === "error" && /Content Security Policy/.test(m.text())) refused.push(m.text());
  });
  let shot;
  if (what === "pair") {
    const [url, code] = args;
    shot = args[2];
    await page.goto(url);
    await page.getByLabel("Pairing code").fill(code);
    await Promise.all([
      page.waitForURL(/\?msg=/, { timeout: 40000 }),
      page.getByRole("button", { name: "Pair" }).click(),
    ]);
  } else if (what === "visit") {
    const [url] = args;
    shot = args[1];
    await page.goto(url);
    await page.waitForLoadState("load");
    await page.waitForTimeout(500);
    try { await page.waitForURL((u) => u.href !== url, { timeout: 10000 }); } catch {}
    await page.waitForLoadState("load");
  } else if (what === "listen" || what === "phone") {
    const [url, label] = args;
    await page.goto(url);
    const row = page.locator(".feed", { hasText: label });
    await row.getByRole("button", { name: "Listen" }).click();
    await row.getByText(/Hearing/).waitFor({ timeout: 30000 });
    await page.waitForTimeout(1500);
    if (what === "listen") {
      shot = args[2];
      stats = await audioStats(page);
    } else {
      stats = [await audioStats(page)];
      await page.waitForTimeout(Number(args[2]) * 1000);
      stats.push(await audioStats(page));
    }
    heard = await page.evaluate(() => window.heard);
  } else if (what === "delay") {
    const [url, label, seconds] = args;
    await page.goto(url);
    const row = page.locator(".feed", { hasText: label });
    await row.getByRole("button", { name: "Listen" }).click();
    await row.getByText(/Hearing|is silent/).waitFor({ timeout: 30000 });
    await page.waitForTimeout(1500);
    await watchOnsets(page);
    stats = [await audioStats(page)];
    await page.evaluate(() => { window.receipts.length = 0; });
    await page.waitForTimeout(Number(seconds) * 1000);
    stats.push(await audioStats(page));
    ({ receipts, onsets, latency } = await page.evaluate(() => ({
      receipts: window.receipts, onsets: window.onsets,
      // What the onsets' audio graph adds before its output, in seconds.
      latency: { base: window.onsetContext.baseLatency,
                 output: window.onsetContext.outputLatency,
                 state: window.onsetContext.state } })));
  } else if (what === "allow") {
    const [url] = args;
    shot = args[1];
    await page.goto(url);
    before = await page.evaluate(() => document.body.innerText);
    const box = await page.locator("svg.qr").boundingBox();
    qr = box ? [Math.round(box.width), Math.round(box.height)] : null;
    await Promise.all([
      page.waitForURL(/\?msg=/, { timeout: 40000 }),
      page.getByRole("button", { name: "Allow phones to connect" }).click(),
    ]);
  } else if (what === "settings") {
    const [url, label, text] = args;
    shot = args[3];
    await page.goto(url);
    const row = page.locator("li.feed", { hasText: label });
    await row.getByText(text).waitFor({ timeout: 20000 });
    // The meter, once a second for a few seconds (hidden while the status
    // has no level).
    meter = [];
    for (let i = 0; i < 4; i++) {
      meter.push(await row.locator("meter.level").evaluate((m) => m.hidden ? null : m.value));
      await page.waitForTimeout(1000);
    }
    await row.getByRole("button", { name: "Listen" }).click();
    heard = await page.evaluate(async () => {
      const audio = document.getElementById("listen-audio");
      const end = Date.now() + 20000;
      while (audio.currentTime < 0.5 && Date.now() < end) {
        await new Promise((r) => setTimeout(r, 100));
      }
      const ctx = new AudioContext();
      const source = ctx.createMediaElementSource(audio);
      const analyser = ctx.createAnalyser();
      analyser.fftSize = 8192;
      source.connect(analyser);
      analyser.connect(ctx.destination);
      await new Promise((r) => setTimeout(r, 1500));
      const bins = new Float32Array(analyser.frequencyBinCount);
      const wave = new Float32Array(analyser.fftSize);
      analyser.getFloatFrequencyData(bins);
      analyser.getFloatTimeDomainData(wave);
      let best = 1;
      for (let i = 2; i < bins.length; i++) if (bins[i] > bins[best]) best = i;
      return {
        hz: Math.round(best * ctx.sampleRate / analyser.fftSize),
        rms: Math.sqrt(wave.reduce((s, x) => s + x * x, 0) / wave.length),
        played: audio.currentTime,
        pressed: document.querySelector("a.listen[aria-pressed=true]") !== null,
      };
    });
  } else if (what === "typing") {
    const [url, text, label, ready] = args;
    shot = args[4];
    await page.goto(url);
    await page.getByText("Advanced").click();
    const field = page.getByLabel("Orbel address");
    await field.fill("");
    await field.pressSequentially(text);
    // A reload would lose this mark along with the page.
    await page.evaluate(() => { window.sameDocument = true; });
    writeFileSync(ready, "typed\n");
    await page.locator("li.feed", { hasText: label }).waitFor({ timeout: 60000 });
    typing = await page.evaluate(() => ({
      value: document.querySelector("input[name=orbel]").value,
      open: document.querySelector("details").open,
      focused: document.activeElement ? document.activeElement.name || "" : "",
      sameDocument: window.sameDocument === true,
    }));
  } else {
    throw new Error(`unknown step ${what}`);
  }
  if (shot) await page.screenshot({ path: shot, fullPage: true });
  console.log(JSON.stringify({
    url: page.url(), title: await page.title(), status, heard, meter, refused, before, qr, stats,
    typing, receipts, onsets, latency,
    text: await page.evaluate(() => document.body ? document.body.innerText : ""),
  }));
} finally {
  await browser.close();
}
