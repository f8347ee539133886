"use strict";
// Models by name: the engine's published models, downloaded once with fetch,
// verified with crypto and kept in a cache folder (docs/models.md). The names
// come from the catalogue this package carries (models.json, made from the
// repository's tools/models.json) and from the file named by
// WHISPER_INF_MODEL_CATALOG, whose entries add to or replace them.

const crypto = require("node:crypto");
const fs = require("node:fs");
const os = require("node:os");
const path = require("node:path");

const DEFAULT_ENDPOINT = "https://huggingface.co";
const ATTEMPTS = 4;
const STALL_MS = 30_000; // no byte for this long ends an attempt; fetch's own limit is minutes
const CEILING = 8 * 2 ** 30; // the most a download takes when no size is announced
const TRANSIENT = new Set([429, 500, 502, 503, 504]);
const HEX = { sha1: /^[0-9a-f]{40}$/, sha256: /^[0-9a-f]{64}$/ };

function entries(text, source) {
  let items;
  try {
    items = JSON.parse(text);
  } catch (error) {
    throw new Error(`the model catalogue ${source} can't be read: ${error.message}`);
  }
  if (!Array.isArray(items)) throw new Error(`the model catalogue ${source} is not a JSON array`);
  return items.map((item, index) => {
    const where = `the model catalogue ${source}, entry ${index + 1}`;
    const fields = ["name", "file", "url"];
    if (!item || fields.some((key) => typeof item[key] !== "string" || !item[key])) {
      throw new Error(`${where}: name, file and url must be non-empty strings`);
    }
    if (path.basename(item.file) !== item.file || /[\\/]/.test(item.file) || [".", ".."].includes(item.file)) {
      throw new Error(`${where}: file ${JSON.stringify(item.file)} must be a plain file name`);
    }
    for (const [key, pattern] of Object.entries(HEX)) {
      if (key in item && !(typeof item[key] === "string" && pattern.test(item[key]))) {
        throw new Error(`${where}: ${key} must be lower-case hex`);
      }
    }
    if ("size" in item && !(Number.isSafeInteger(item.size) && item.size > 0)) {
      throw new Error(`${where}: size must be a positive number of bytes`);
    }
    return { name: item.name, file: item.file, url: item.url, sha1: item.sha1, sha256: item.sha256, size: item.size };
  });
}

/** The catalogue this package carries. */
function builtIn() {
  const file = path.join(__dirname, "models.json");
  return entries(fs.readFileSync(file, "utf8"), file);
}

/** The built-in catalogue with the user's file (WHISPER_INF_MODEL_CATALOG) over it, by name. */
function catalog() {
  const all = builtIn();
  const user = process.env.WHISPER_INF_MODEL_CATALOG;
  if (user) {
    let text;
    try {
      text = fs.readFileSync(user, "utf8");
    } catch (error) {
      throw new Error(`the model catalogue ${user} (WHISPER_INF_MODEL_CATALOG) can't be read: ${error.message}`);
    }
    all.push(...entries(text, user));
  }
  return new Map(all.map((entry) => [entry.name, entry]));
}

/** WHISPER_INF_MODELS, else the platform's cache folder for whisper-inf. */
function cacheFolder() {
  const { WHISPER_INF_MODELS, LOCALAPPDATA, XDG_CACHE_HOME } = process.env;
  if (WHISPER_INF_MODELS) return WHISPER_INF_MODELS;
  if (process.platform === "win32") {
    return path.join(LOCALAPPDATA || path.join(os.homedir(), "AppData", "Local"), "whisper-inf");
  }
  return path.join(XDG_CACHE_HOME || path.join(os.homedir(), ".cache"), "whisper-inf");
}

const offline = () =>
  ["WHISPER_INF_OFFLINE", "HF_HUB_OFFLINE"].some((name) =>
    ["1", "true", "yes", "on"].includes((process.env[name] || "").toLowerCase()),
  );

const endpoint = () =>
  (process.env.WHISPER_INF_MODEL_ENDPOINT || process.env.HF_ENDPOINT || DEFAULT_ENDPOINT).replace(/\/+$/, "");

function unreachable(cause) {
  return new Error(
    `the model endpoint ${endpoint()} can't be reached (${why(cause)}): ` +
      "set WHISPER_INF_MODEL_ENDPOINT or HF_ENDPOINT to a mirror, or WHISPER_INF_OFFLINE=1 to use only models " +
      "already in the cache",
  );
}

// fetch's own words hide below its "fetch failed" or "terminated".
const why = (error) => error?.cause?.message || error?.message || String(error);

// Marks an error that the next attempt may not meet.
function transient(error) {
  error.transient = true;
  return error;
}

// What promise gives, unless nothing comes of it for STALL_MS: then the
// request is aborted and this rejects.
function within(promise, controller) {
  let timer;
  const stall = new Promise((resolve, reject) => {
    timer = setTimeout(() => {
      const error = new Error(`nothing arrived for ${STALL_MS / 1000} s`);
      controller.abort(error);
      reject(error);
    }, STALL_MS);
  });
  return Promise.race([promise, stall]).finally(() => clearTimeout(timer));
}

function httpFailure(status, url) {
  if (status === 401 || status === 403) {
    const hint = process.env.HF_TOKEN
      ? "HF_TOKEN is set but may not read it"
      : "the repository is gated or private: set HF_TOKEN to an access token that may read it";
    return new Error(`${url} answered HTTP ${status}: ${hint}`);
  }
  if (status === 404) {
    return new Error(`${url} was not found (HTTP 404): check the catalogue entry's url and the endpoint`);
  }
  return new Error(`${url} answered HTTP ${status}`);
}

// A request to url that follows redirects itself, so that the token goes to
// url's host only, never to the storage host it redirects to. controller
// aborts it; a failure before an answer is the endpoint's being unreachable.
async function request(url, method, controller, headers = {}) {
  const token = process.env.HF_TOKEN;
  const options = { method, redirect: "manual", signal: controller.signal };
  try {
    let response = await within(fetch(url, {
      ...options,
      headers: { ...headers, "User-Agent": "whisper-inf", ...(token ? { Authorization: `Bearer ${token}` } : {}) },
    }), controller);
    for (let hops = 0; method === "GET" && response.status >= 300 && response.status < 400 && hops < 10; hops++) {
      const next = new URL(response.headers.get("location"), response.url || url).href;
      await response.body?.cancel();
      response = await within(fetch(next, { ...options, headers: { ...headers, "User-Agent": "whisper-inf" } }),
        controller);
    }
    return response;
  } catch (error) {
    throw transient(unreachable(error));
  }
}

// The hub's X-Linked-Size and, when it is a SHA-256, X-Linked-Etag, from a
// HEAD that does not follow the redirect to storage.
async function linked(url) {
  const response = await request(url, "HEAD", new AbortController());
  if (response.status >= 400) throw httpFailure(response.status, url);
  const etag = (response.headers.get("x-linked-etag") || "").replace(/"/g, "").toLowerCase();
  return { size: count(response.headers.get("x-linked-size")), sha256: HEX.sha256.test(etag) ? etag : undefined };
}

// A header's count of bytes, unless it is no number or too large to count exactly.
function count(text) {
  const value = /^\s*\d+\s*$/.test(text || "") ? Number(text) : undefined;
  return Number.isSafeInteger(value) ? value : undefined;
}

// A temporary file of a unique name for file: the largest partial that an
// earlier attempt, no longer running, left, renamed (atomically, so one
// process only gets it), else a new one. Node.js has no file lock: the
// process id in the name keeps a running download's file its own.
function claimPartial(folder, file) {
  const temp = path.join(folder, `${file}.${process.pid}-${crypto.randomBytes(8).toString("hex")}.part`);
  const pattern = new RegExp(`^${file.replace(/[.*+?^${}()|[\]\\]/g, "\\$&")}\\.(\\d+)-[0-9a-f]+\\.part$`);
  const partials = fs
    .readdirSync(folder)
    .map((name) => [name, pattern.exec(name)])
    .filter(([, match]) => match && !running(Number(match[1])))
    .map(([name]) => path.join(folder, name))
    .map((partial) => [fs.statSync(partial, { throwIfNoEntry: false })?.size ?? -1, partial])
    .sort((a, b) => b[0] - a[0]);
  for (const [, partial] of partials) {
    try {
      fs.renameSync(partial, temp);
      return temp;
    } catch {
      // another process took it
    }
  }
  fs.writeFileSync(temp, "");
  return temp;
}

function running(pid) {
  try {
    process.kill(pid, 0);
    return true;
  } catch (error) {
    return error.code === "EPERM";
  }
}

// Appends the rest of url to temp, hashing all it holds; answers the byte
// count, the size the server gave and the digests. A failure that the next
// attempt may not meet is marked transient and keeps what temp holds for
// that attempt to resume.
async function fetchRest(entry, url, temp, announced, onProgress) {
  let start = fs.statSync(temp).size;
  if (announced !== undefined && start >= announced) {
    fs.truncateSync(temp, 0); // no start of the file is that long
    start = 0;
  }
  // Everything is ready before the request: fetch drops what it holds of a
  // body that breaks off, so reading starts the moment the answer comes.
  let hashes = await hashesOf(temp, start);
  const handle = await fs.promises.open(temp, "r+");
  const controller = new AbortController();
  try {
    const response = await request(url, "GET", controller, start ? { Range: `bytes=${start}-` } : {});
    if (response.status === 416) fs.ftruncateSync(handle.fd, 0); // the partial file is no prefix of this one
    if (response.status !== 200 && response.status !== 206) {
      const failure = httpFailure(response.status, url);
      throw TRANSIENT.has(response.status) || response.status === 416 ? transient(failure) : failure;
    }
    const range = /^\s*bytes\s+(\d+)-\d+\/(\d+|\*)\s*$/.exec(response.headers.get("content-range") || "");
    const sentFrom = response.status === 206 ? Number(range?.[1]) : 0;
    if (sentFrom !== start && sentFrom !== 0) {
      fs.ftruncateSync(handle.fd, 0); // what it sent fits nowhere: the next attempt starts over
      throw transient(new Error(`${url} answered a request for the bytes from ${start} on with the range ` +
        `${JSON.stringify(response.headers.get("content-range"))}`));
    }
    if (sentFrom !== start) { // the server sent the whole file
      start = 0;
      hashes = await hashesOf(temp, 0);
    }
    fs.ftruncateSync(handle.fd, start);
    const length = count(response.headers.get("content-length"));
    const total = length === undefined ? undefined : start + length;
    const expected = announced ?? total;
    let held = start;
    const brokeOff = (reason) =>
      transient(new Error(`the download of ${entry.name} from ${new URL(response.url || url).host} broke off after ` +
        `${held}${expected === undefined ? "" : ` of ${expected}`} bytes (${reason}); run again to resume`));
    const reader = response.body.getReader();
    // One read is always waiting, during the writes too, for the same reason.
    const read = () => {
      const next = within(reader.read(), controller);
      next.catch(() => {}); // seen by the loop, unless it has stopped
      return next;
    };
    for (let next = read(); ;) {
      let chunk;
      try {
        chunk = await next;
      } catch (error) {
        throw brokeOff(why(error));
      }
      if (chunk.done) break;
      next = read();
      if (held + chunk.value.length > (expected ?? CEILING)) {
        await handle.close();
        fs.rmSync(temp, { force: true });
        throw new Error(expected === undefined
          ? `the server sent more than ${CEILING} bytes for ${entry.name} without announcing a size; nothing was ` +
            "kept: check the mirror"
          : `the server sent more than the ${expected} bytes it announced for ${entry.name}; nothing was kept: ` +
            "check the mirror");
      }
      await handle.write(chunk.value, 0, chunk.value.length, held);
      hashes.sha1.update(chunk.value);
      hashes.sha256.update(chunk.value);
      held += chunk.value.length;
      onProgress?.({ bytes: held, total: expected });
    }
    if (total !== undefined && held < total) throw brokeOff("the connection closed early");
    return { held, total, sha1: hashes.sha1.digest("hex"), sha256: hashes.sha256.digest("hex") };
  } finally {
    controller.abort(); // whatever is left of the body
    await handle.close().catch(() => {});
  }
}

// SHA-1 and SHA-256 of the first `end` bytes of file, to go on with.
async function hashesOf(file, end) {
  const hashes = { sha1: crypto.createHash("sha1"), sha256: crypto.createHash("sha256") };
  if (end) {
    for await (const chunk of fs.createReadStream(file, { end: end - 1 })) {
      hashes.sha1.update(chunk);
      hashes.sha256.update(chunk);
    }
  }
  return hashes;
}

function verify(entry, temp, got, expected, url) {
  const checks = [
    ["size", expected.size ?? got.total, got.held],
    ["catalogue's size", entry.size, got.held],
    ["SHA-256", expected.sha256, got.sha256],
    ["catalogue's SHA-256", entry.sha256, got.sha256],
    ["catalogue's SHA-1", entry.sha1, got.sha1],
  ];
  for (const [what, wanted, actual] of checks) {
    if (wanted !== undefined && wanted !== actual) {
      fs.rmSync(temp, { force: true });
      throw new Error(
        `${entry.file} from ${url} failed its ${what} check: expected ${wanted}, got ${actual}; ` +
          "nothing was kept: try again, or check the mirror",
      );
    }
  }
}

async function download(entry, folder, final, onProgress) {
  const url = /^[a-z][a-z0-9+.-]*:\/\//i.test(entry.url) ? entry.url : `${endpoint()}/${entry.url}`;
  const expected = await linked(url);
  const temp = claimPartial(folder, entry.file);
  try {
    let got;
    for (let attempt = 0; !got; attempt++) {
      try {
        got = await fetchRest(entry, url, temp, entry.size ?? expected.size, onProgress);
      } catch (error) {
        if (!error.transient || attempt + 1 >= ATTEMPTS) throw error;
        await new Promise((resolve) => setTimeout(resolve, 1000 * 2 ** attempt));
      }
    }
    verify(entry, temp, got, expected, url);
    try {
      fs.renameSync(temp, final);
    } catch (error) {
      // Windows refuses to replace a file another process placed a moment
      // ago; that file passed the same checks.
      if (error.code !== "EPERM" || !fs.existsSync(final)) throw error;
      fs.rmSync(temp, { force: true });
    }
  } catch (error) {
    // A cut transfer, or one that filled the disk, keeps what it has for the
    // next attempt to resume.
    if (fs.statSync(temp, { throwIfNoEntry: false })?.size === 0) fs.rmSync(temp, { force: true });
    if (error.code === "ENOSPC") {
      throw new Error(`writing ${entry.file} into ${folder} failed: no space left; free some space there or set ` +
        "WHISPER_INF_MODELS to another folder");
    }
    throw error;
  }
}

/** The catalogue's entry for name, or an Error listing close matches. */
function find(name) {
  const all = catalog();
  if (all.has(name)) return all.get(name);
  const close = [...all.keys()].filter((known) => distance(name, known) <= Math.max(2, name.length >> 2));
  throw new Error(
    `${JSON.stringify(name)} is no model name${close.length ? `; did you mean ${close.join(", ")}?` : ""} ` +
      "(MODELS holds the published ones; WHISPER_INF_MODEL_CATALOG names a file that adds others)",
  );
}

function distance(a, b) {
  let row = Array.from({ length: b.length + 1 }, (_, j) => j);
  for (let i = 1; i <= a.length; i++) {
    const next = [i];
    for (let j = 1; j <= b.length; j++) {
      next[j] = Math.min(row[j] + 1, next[j - 1] + 1, row[j - 1] + (a[i - 1] !== b[j - 1] ? 1 : 0));
    }
    row = next;
  }
  return row[b.length];
}

/**
 * The path of the named model in the cache, downloaded and verified first if
 * it is not there yet. onProgress, if given, sees {bytes, total} as it comes.
 */
async function downloadModel(name, { onProgress } = {}) {
  const entry = find(name);
  const folder = cacheFolder();
  const final = path.join(folder, entry.file);
  if (fs.statSync(final, { throwIfNoEntry: false })?.isFile()) return final;
  if (offline()) {
    throw new Error(
      `${entry.file} is not in the cache ${folder} and offline mode (WHISPER_INF_OFFLINE or HF_HUB_OFFLINE) ` +
        "forbids downloading it: download it where the network is reachable and copy it there",
    );
  }
  fs.mkdirSync(folder, { recursive: true });
  await download(entry, folder, final, onProgress);
  return final;
}

module.exports = { builtIn, catalog, cacheFolder, downloadModel };
