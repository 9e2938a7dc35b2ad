// Wires the page to the panel: one event stream for everything that changes, plain requests
// for what the person asks for and for what the stream does not carry (devices, health).
import {
  get,
  post,
  describe,
  onUnauthorized,
  renewSession,
  streamAddress,
  PANEL_STOPPED,
  TOKEN_HINT,
} from "./api.js";
import { LevelChart } from "./chart.js";
import { Message, ago, audioWorking, connectionChanged } from "./messages.js";
import { SettingsForm } from "./settings.js";
import { TrainingWizard } from "./training.js";
import { VRCard } from "./vr.js";

const $ = (id) => document.getElementById(id);

const chart = new LevelChart($("chart"), {
  level: $("level-now"),
  threshold: $("threshold-now"),
  points: $("point-count"),
  triggers: $("trigger-count"),
});
const settings = new SettingsForm($("settings-form"), (document) => applySettings(document));
const training = new TrainingWizard(settings);
const serviceMessage = new Message($("service-message"));
const vr = new VRCard({
  status: $("vr-status"),
  facts: $("vr-facts"),
  reason: $("vr-reason"),
  since: $("vr-since"),
  next: $("vr-next"),
  failed: $("vr-failed"),
  retry: $("vr-retry"),
  message: $("vr-message"),
});

// How often the page asks the panel for the connection and each value's age: it also finds
// out so that the panel itself has stopped.
const STATUS_POLL_MS = 1000;
// How often what the stream does not carry (devices, health) is read again while the service
// answers: they change rarely, and a failed read must not be the last word for long.
const DETAILS_POLL_MS = 10000;

let connection = null;
let lastStatus = null;
// The panel itself does not answer: its stream and its requests fail.
let panelStopped = false;
// null until the service has listed them.
let devices = null;
let lastState = null;
let lastHealth = null;
let pageId = null;
let stream = null;
let retryTimer = 0;

// A failure of the panel's own requests: a missing session is said in the problem line; a
// panel that does not answer, in the banner.
function panelProblem(error) {
  if (error.kind === "panel_unreachable") {
    problem("");
    renderPanelStopped();
  } else {
    problem(error.kind === "unauthorized" ? TOKEN_HINT : describe(error));
  }
}

function problem(text) {
  const banner = $("panel-problem");
  banner.textContent = text || "";
  banner.hidden = !text;
}

function applySettings(document) {
  const sensitivity = document && document.detection ? document.detection.sensitivity : undefined;
  chart.setThreshold(document ? document.thresholdDbfs : undefined, sensitivity);
}

// The service answers (through the panel): what needs it may be used.
function answering() {
  return !panelStopped && (connection === "connected" || connection === "degraded");
}

// The audio device states that mean it works: the service's documents say "ok", the emulator
// (like the Windows service) "active".
const AUDIO_WORKING = new Set(["ok", "active"]);

// What the service holds that the panel cannot read now: the client's failing reads, and the
// state past its bound (read too long ago to be taken as current; it is refreshed all along,
// where the others are read only now and then, and are marked where they are shown).
function unreadable(status) {
  const names = new Map();
  for (const failure of status.failing || []) {
    const name = failure.resource;
    names.set(name, failure.reason ? `${name} (${failure.reason})` : name);
  }
  const values = status.values || {};
  for (const name of ["state"]) {
    const value = values[name];
    if (value && value.stale && !names.has(name)) {
      const why = value.known ? `last read ${ago(value.age)} ago` : "not read yet";
      names.set(name, `${name} (${why})`);
    }
  }
  return [...names.values()];
}

// The banner: one sentence for the worst thing true now.
function renderBanner() {
  const element = $("status");
  const status = lastStatus || {};
  const audio = lastState && lastState.audio_device_state;
  const audioLost = answering() && Boolean(audio) && !AUDIO_WORKING.has(audio);
  element.dataset.audio = audioLost ? "lost" : "ok";
  if (panelStopped) {
    element.dataset.connection = "stopped";
    element.textContent = PANEL_STOPPED;
    return;
  }
  const failing = unreadable(status);
  const shown = connection === "connected" && failing.length ? "degraded" : connection;
  element.dataset.connection = shown || "unknown";
  if (!connection) {
    element.textContent = "Starting…";
  } else if (answering()) {
    let text = `Connected to the service on port ${status.port}`;
    text += failing.length ? `, but it cannot read: ${failing.join(", ")}.` : ".";
    if (audioLost) {
      text += ` The audio device is ${audio}: nothing is detected until it is back.`;
    }
    element.textContent = text;
  } else {
    const where = `${status.host || "127.0.0.1"}, ports ${status.ports || "?"}`;
    const failure = status.lastFailure ? `: ${status.lastFailure}` : "";
    const lead = connection === "lost" ? "Service lost, not found" : "Service not found";
    element.textContent = `${lead} on ${where}${failure}. Retrying…`;
  }
}

// What needs the service is usable only while it answers.
function renderAvailability() {
  const usable = answering();
  $("clear-error").disabled = !usable;
  $("test-trigger").disabled = !usable;
  settings.setAvailable(usable);
  training.setAvailable(usable);
}

// Each value the page shows is marked when it is older than its bound.
function renderFreshness() {
  const values = (lastStatus && lastStatus.values) || {};
  const state = values.state;
  const stateStale = panelStopped || !answering() || !state || state.stale;
  $("service-facts").classList.toggle("stale", stateStale);
  const factsAge = $("facts-age");
  factsAge.hidden = !(stateStale && lastState);
  // While the panel does not answer, how old its values are is not known either.
  factsAge.textContent = panelStopped
    ? "Not current: the panel does not answer."
    : state && state.known && typeof state.age === "number"
      ? `Not current: last read from the service ${ago(state.age)} ago.`
      : "Not current: the service has not been read.";
  const settingsValue = values.settings;
  const settingsAge = $("settings-age");
  const settingsKnown = Boolean(settingsValue && settingsValue.known);
  const settingsStale = panelStopped || !settingsKnown || settingsValue.stale;
  settingsAge.hidden = panelStopped || !(settingsStale && settingsKnown);
  settingsAge.textContent =
    settingsValue && typeof settingsValue.age === "number"
      ? `Not current: the settings were last read ${ago(settingsValue.age)} ago.`
      : "";
  $("settings-fields").classList.toggle("stale-value", settingsStale && settingsKnown);
  const trainingValue = values.training;
  const trainingStale = panelStopped || !trainingValue || trainingValue.stale;
  $("training-state").classList.toggle("stale-value", trainingStale);
  const level = values.level;
  const levelStale =
    panelStopped || !answering() || !level || level.stale || Boolean(level.failure);
  // The graph shows a gap, not a flat line, while the level is not being read.
  if (levelStale) chart.pause();
  const levelAge = $("level-age");
  levelAge.hidden = !levelStale;
  levelAge.textContent = level && level.failure
    ? `The level cannot be read: ${level.failure.reason}.`
    : "The level is not being read now.";
}

function failingNames(status) {
  return ((status && status.failing) || []).map((failure) => failure.resource).join(",");
}

function renderStatus(status) {
  if (!status || typeof status !== "object") return;
  const previousStatus = lastStatus;
  const previous = connection;
  const wasAnswering = answering();
  lastStatus = status;
  connection = status.connection;
  panelStopped = false;
  $("port").textContent = answering() ? String(status.port) : "not found";
  if (!answering()) chart.pause();
  renderBanner();
  renderAvailability();
  renderFreshness();
  settings.noteRead(status.values && status.values.settings);
  if (answering() !== wasAnswering || previous !== connection) connectionChanged(answering());
  // What the service holds may have changed while it was away (or it is another one).
  if (answering() && !wasAnswering) refreshAll();
  else if (answering() && failingNames(status) !== failingNames(previousStatus)) refreshDetails();
}

// The panel does not answer: nothing on the page is current, nothing can be asked.
function renderPanelStopped() {
  if (panelStopped) return;
  panelStopped = true;
  chart.pause();
  vr.stopped();
  renderBanner();
  renderAvailability();
  renderFreshness();
  connectionChanged(false);
}

let polling = false;
async function pollStatus() {
  if (polling) return;
  polling = true;
  try {
    renderStatus(await get("/api/status"));
  } catch (error) {
    if (error.kind === "panel_unreachable") renderPanelStopped();
  } finally {
    polling = false;
  }
}

function deviceName(id) {
  const device = (devices || []).find((d) => d.id === id);
  return device ? `${device.name} (${id})` : id || "—";
}

function formatTime(iso) {
  const at = new Date(iso);
  return Number.isNaN(at.getTime()) ? iso : at.toLocaleTimeString();
}

function renderState(state) {
  if (!state || typeof state !== "object") return;
  lastState = state;
  if (AUDIO_WORKING.has(state.audio_device_state)) audioWorking();
  $("detection-state").textContent = state.detection_state || "not known";
  $("audio-device").textContent = deviceName(state.audio_device_id);
  $("audio-device-state").textContent = state.audio_device_state
    ? `(${state.audio_device_state})`
    : "";
  $("last-error").textContent = state.last_error || "none";
  $("last-error").classList.toggle("has-error", Boolean(state.last_error));
  if (state.last_trigger_at) {
    $("last-trigger").textContent = formatTime(state.last_trigger_at);
    $("last-trigger").title = state.last_trigger_at;
    chart.addTrigger(state.last_trigger_at);
  } else {
    $("last-trigger").textContent = "never";
  }
  renderHealth();
  renderBanner();
}

function renderHealth() {
  const parts = [];
  if (lastState) {
    parts.push(lastState.driver_loaded ? "loaded" : "not loaded");
    parts.push(lastState.steamvr_running ? "SteamVR running" : "SteamVR not running");
  }
  if (lastHealth) {
    parts.push(`detection ${lastHealth.driver_detection_active ? "active" : "inactive"}`);
    parts.push(`training ${lastHealth.driver_training_active ? "active" : "inactive"}`);
    parts.push(`audio ${lastHealth.driver_audio_enabled ? "enabled" : "disabled"}`);
  }
  $("health").textContent = parts.length ? parts.join(", ") : "not known";
}

function renderDevices(list) {
  devices = Array.isArray(list) ? list : null;
  const container = $("devices");
  container.replaceChildren();
  if (!devices || devices.length === 0) {
    const item = document.createElement("li");
    item.className = "muted";
    item.textContent = devices ? "No devices reported." : "not known";
    container.append(item);
  }
  for (const device of devices || []) {
    const item = document.createElement("li");
    // The service's texts are isolated: a right-to-left override in a name cannot reorder
    // the id or the "default" mark around it.
    const name = document.createElement("bdi");
    name.className = "device-name";
    name.textContent = device.name;
    const id = document.createElement("code");
    id.dir = "auto";
    id.textContent = device.id;
    item.append(name, " ", id);
    if (device.isDefault) {
      const mark = document.createElement("span");
      mark.className = "default-mark";
      mark.textContent = "default";
      item.append(" ", mark);
      item.classList.add("default");
    }
    container.append(item);
  }
  if (lastState) renderState(lastState);
}

let healthPending = false;
// `report`: a failure is passed on (to be said), not only dropped.
async function refreshHealth(report = false) {
  if (healthPending) return;
  healthPending = true;
  try {
    lastHealth = await get("/api/health");
    renderHealth();
  } catch (error) {
    // Health is a detail: the status line already says when the service is away.
    if (report) throw error;
  } finally {
    healthPending = false;
  }
}

// The sentence a failed read put up: it goes once a later read succeeds.
let readProblem = "";

async function readAll(tasks) {
  const results = await Promise.allSettled(tasks);
  const failed = results.find((r) => r.status === "rejected");
  const shown = $("service-message").textContent;
  if (failed && answering()) {
    readProblem = describe(failed.reason);
    serviceMessage.failure(readProblem, failed.reason);
  } else if (!failed && readProblem) {
    if (shown === readProblem) serviceMessage.clear();
    readProblem = "";
  }
}

function readDevices() {
  return get("/api/devices").then((answer) => renderDevices(answer && answer.devices));
}

async function refreshAll() {
  await readAll([
    readDevices(),
    get("/api/state").then(renderState),
    get("/api/settings").then((document) => {
      applySettings(document);
      settings.offer(document);
    }),
    training.refresh(),
    refreshHealth(),
  ]);
}

let detailsPending = false;
async function refreshDetails() {
  if (detailsPending || !answering()) return;
  detailsPending = true;
  try {
    await readAll([readDevices(), refreshHealth(true)]);
  } finally {
    detailsPending = false;
  }
}

async function postVisibility() {
  if (!pageId) return;
  try {
    await post("/api/visibility", {
      page: pageId,
      visible: document.visibilityState === "visible",
    });
  } catch {
    // The stream's query already said how visible the page was when it connected.
  }
}

function listen(name, handler) {
  stream.addEventListener(name, (event) => {
    let data;
    try {
      data = JSON.parse(event.data);
    } catch {
      return;
    }
    handler(data);
  });
}

// Waits before the stream is opened again after a failure: longer each time, reset by a hello.
let retryDelay = 0;

async function openStream() {
  clearTimeout(retryTimer);
  if (stream) stream.close();
  stream = null;
  const visible = document.visibilityState === "visible" ? 1 : 0;
  let address;
  try {
    address = await streamAddress(`/api/live?visible=${visible}`);
  } catch (error) {
    panelProblem(error);
    return retryLater();
  }
  stream = new EventSource(address);
  listen("hello", (data) => {
    retryDelay = 0;
    pageId = data.page;
    problem("");
    // A new connection may be to a restarted panel: the next status decides what to re-fetch.
    connection = null;
    panelStopped = false;
    // The page may have been hidden or shown since the query was written.
    postVisibility();
  });
  listen("status", renderStatus);
  listen("state", (state) => {
    renderState(state);
    refreshHealth();
  });
  listen("trigger", (data) => chart.addTrigger(data.at, data.seen));
  listen("training", (progress) => training.render(progress));
  listen("settings", (document) => {
    applySettings(document);
    settings.offer(document);
  });
  listen("level", (level) => chart.addLevel(level));
  listen("vr", (document) => vr.render(document));
  const source = stream;
  source.addEventListener("error", () => {
    if (source !== stream) return; // an older stream, already replaced
    if (source.readyState === EventSource.CLOSED) {
      // The browser gives up on an answer that is not a stream (a 401 among them) and does
      // not say which: ask once, plainly.
      checkAccess();
    } else {
      // The browser retries by itself; whether the panel is gone, its requests tell.
      pollStatus();
    }
  });
}

function retryLater() {
  // The session may come back (the address opened again), the panel may restart.
  retryDelay = Math.min(retryDelay ? retryDelay * 2 : 1000, 30000);
  retryTimer = setTimeout(openStream, retryDelay);
}

async function checkAccess() {
  try {
    // A refused stream is most often a stale secret: renewed, the stream opens again at once.
    await renewSession();
    problem("The live updates stopped; reconnecting…");
    if (retryDelay === 0) {
      retryDelay = 500;
      openStream();
      return;
    }
  } catch (error) {
    try {
      await get("/api/status");
      problem("The live updates stopped; reconnecting…");
    } catch (statusError) {
      panelProblem(statusError);
    }
  }
  retryLater();
}

onUnauthorized(() => problem(TOKEN_HINT));

$("clear-error").addEventListener("click", async () => {
  serviceMessage.show("Clearing the error…");
  try {
    await post("/api/clear-error");
    serviceMessage.show("Error cleared.", "done");
    renderState(await get("/api/state"));
  } catch (error) {
    serviceMessage.failure(describe(error), error);
  }
});

$("test-trigger").addEventListener("click", async () => {
  serviceMessage.show("Sending a test trigger…");
  try {
    await post("/api/trigger");
    serviceMessage.show("Test trigger sent.", "done");
    renderState(await get("/api/state"));
  } catch (error) {
    serviceMessage.failure(describe(error), error);
  }
});

document.addEventListener("visibilitychange", postVisibility);
window.addEventListener("focus", refreshDetails);
setInterval(() => {
  if (document.visibilityState === "visible") refreshDetails();
}, DETAILS_POLL_MS);

// The stream's first events say where the service is; a refused stream is looked into.
openStream();
setInterval(() => {
  pollStatus();
  vr.tick();
}, STATUS_POLL_MS);
