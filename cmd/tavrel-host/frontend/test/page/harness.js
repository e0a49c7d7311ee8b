// The built page in Debian's headless chromium (driven by playwright-core,
// which downloads no browser), served on loopback with the host's CSP, and a
// stub Host: it records every call, answers from a script the test sets
// (values, errors, delays or held replies) and fires host events the way
// the bridge does.
import { createServer } from "node:http";
import { readFile } from "node:fs/promises";
import { extname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { chromium } from "playwright-core";

const here = fileURLToPath(new URL(".", import.meta.url));
const dist = process.env.TAVREL_PAGE_DIST || resolve(here, "../../dist");
// The host's policy (gtk_window.h), so that an inline script or style, or
// anything remote, fails here as it would in the window.
const CSP =
  "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' data:; frame-src 'none'; " +
  "object-src 'none'; base-uri 'none'; form-action 'none'";
const TYPES = { ".html": "text/html", ".js": "text/javascript", ".css": "text/css" };

function serve() {
  const server = createServer(async (req, res) => {
    const path = new URL(req.url, "http://x").pathname;
    if (path === "/favicon.ico") return res.writeHead(204).end();
    const file = path === "/" ? "index.html" : path.slice(1);
    if (!/^[\w.-]+$/.test(file)) return res.writeHead(404).end();
    try {
      const body = await readFile(join(dist, file));
      res.writeHead(200, { "Content-Type": TYPES[extname(file)] || "application/octet-stream", "Content-Security-Policy": CSP });
      res.end(body);
    } catch {
      res.writeHead(404).end();
    }
  });
  return new Promise((ok) => server.listen(0, "127.0.0.1", () => ok(server)));
}

// Runs in the page before its script: the stub bridge.
function stub(answers) {
  const listeners = new Map();
  window.__calls = [];
  window.__answers = answers;
  window.__held = [];
  window.__errors = [];
  const answer = (name, args) => {
    let a = window.__answers[name];
    if (Array.isArray(a)) a = a.length > 1 ? a.shift() : a[0];
    if (a === undefined) return Promise.reject(`no_answer: nothing scripted for ${name}`);
    if (typeof a === "function") a = a(...args);
    const settle = (ok, fail) => (a.error !== undefined ? fail(a.error) : ok(JSON.parse(JSON.stringify(a.value ?? null))));
    if (a.hold) return new Promise((ok, fail) => window.__held.push({ name, settle: () => settle(ok, fail) }));
    if (a.delay) return new Promise((ok, fail) => setTimeout(() => settle(ok, fail), a.delay));
    return new Promise(settle);
  };
  const host = new Proxy(Object.freeze({}), {
    get: (_, name) =>
      typeof name === "string"
        ? (...args) => {
            window.__calls.push({ name, args: JSON.parse(JSON.stringify(args)) });
            return answer(name, args);
          }
        : undefined,
  });
  Object.defineProperty(window, "Host", { value: host });
  Object.defineProperty(window, "tavrelHost", {
    value: Object.freeze({
      on(name, fn) {
        if (!listeners.has(name)) listeners.set(name, []);
        listeners.get(name).push(fn);
      },
    }),
  });
  window.__tavrelHostEvent = (name, payload) => {
    for (const fn of listeners.get(name) || []) fn(JSON.parse(payload));
  };
  window.addEventListener("error", (e) => window.__errors.push(String(e.message)));
  document.addEventListener("securitypolicyviolation", (e) => window.__errors.push("csp: " + e.violatedDirective));
}

export async function startBrowser() {
  const server = await serve();
  const browser = await chromium.launch({
    executablePath: process.env.TAVREL_CHROMIUM || "/usr/bin/chromium",
    args: ["--no-sandbox", "--disable-gpu"],
  });
  const base = `http://127.0.0.1:${server.address().port}/index.html`;
  return {
    browser,
    // Opens the page with the scripted answers; query holds its parameters.
    async open(answers, { query = "", clock = false, timezone = "UTC" } = {}) {
      const context = await browser.newContext({ timezoneId: timezone, locale: "en-US" });
      const page = await context.newPage();
      const problems = [];
      page.on("pageerror", (e) => problems.push(String(e)));
      page.on("console", (m) => m.type() === "error" && problems.push(m.text()));
      if (clock) await page.clock.install();
      await page.addInitScript(stub, answers);
      await page.goto(base + query);
      return new Session(page, problems);
    },
    async close() {
      await browser.close();
      await new Promise((ok) => server.close(ok));
    },
  };
}

class Session {
  constructor(page, problems) {
    this.page = page;
    this.problems = problems;
  }
  calls(name) {
    return this.page.evaluate((n) => window.__calls.filter((c) => !n || c.name === n), name);
  }
  async count(name) {
    return (await this.calls(name)).length;
  }
  // Replaces scripted answers (by method name).
  answer(answers) {
    return this.page.evaluate((a) => Object.assign(window.__answers, a), answers);
  }
  fire(event, payload) {
    return this.page.evaluate(([e, p]) => window.__tavrelHostEvent(e, JSON.stringify(p)), [event, payload]);
  }
  // Settles the held replies of one method, oldest first (or all).
  release(name, n = Infinity) {
    return this.page.evaluate(
      ([name, n]) => {
        const picked = window.__held.filter((h) => h.name === name).slice(0, n);
        window.__held = window.__held.filter((h) => !picked.includes(h));
        picked.forEach((h) => h.settle());
        return picked.length;
      },
      [name, n === Infinity ? 1e9 : n],
    );
  }
  // Errors in the page (script errors, CSP violations, console errors).
  async errors() {
    return [...this.problems, ...(await this.page.evaluate(() => window.__errors))];
  }
  text(selector = "body") {
    return this.page.locator(selector).first().innerText();
  }
  nav(page) {
    return this.page.click(`[data-nav="${page}"]`);
  }
  close() {
    return this.page.context().close();
  }
}
