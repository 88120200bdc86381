// Drives the system's Chromium, headless, for the end-to-end tests.
//
//   node browser.mjs pair PAGE CODE SHOT   opens PAGE, types CODE into the
//                                          pairing form, presses Pair
//   node browser.mjs visit URL SHOT        opens URL and follows wherever it
//                                          leads within 10 seconds
//   node browser.mjs listen URL LABEL SHOT opens the demo's listener page and
//                                          listens to the feed LABEL
//
// Prints one JSON object: the final address, the page's title and visible
// text, and the HTTP status of the last document. SHOT is a PNG path.
import { chromium } from "playwright-core";

const [what, ...args] = process.argv.slice(2);
const browser = await chromium.launch({
  executablePath: process.env.CHROMIUM || "/usr/bin/chromium",
  headless: true,
  args: ["--no-sandbox", "--headless", "--disable-gpu", "--disable-background-networking",
         "--disable-component-update", "--disable-sync",
         "--autoplay-policy=no-user-gesture-required"],
});
let status = null;
let heard = null;
try {
  const page = await browser.newPage();
  page.on("response", (r) => { if (r.request().isNavigationRequest()) status = r.status(); });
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
  } else if (what === "listen") {
    const [url, label] = args;
    shot = args[2];
    await page.goto(url);
    const row = page.locator(".feed", { hasText: label });
    await row.getByRole("button", { name: "Listen" }).click();
    await row.getByText(/Hearing/).waitFor({ timeout: 30000 });
    await page.waitForTimeout(1500);
    heard = await page.evaluate(() => window.heard);
  } else {
    throw new Error(`unknown step ${what}`);
  }
  if (shot) await page.screenshot({ path: shot, fullPage: true });
  console.log(JSON.stringify({
    url: page.url(), title: await page.title(), status, heard,
    text: await page.evaluate(() => document.body ? document.body.innerText : ""),
  }));
} finally {
  await browser.close();
}
