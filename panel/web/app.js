// Wires the page to the panel: one event stream for everything that changes, plain requests
// for what the person asks for and for what the stream does not carry (devices, health).
import {
  get,
  post,
  describe,
  onUnauthorized,
  renewSession,
  streamAddress,
  TOKEN_HINT,
} from "./api.js";
import { LevelChart } from "./chart.js";
import { SettingsForm } from "./settings.js";
import { TrainingWizard } from "./training.js";

const $ = (id) => document.getElementById(id);

const chart = new LevelChart($("chart"), {
  level: $("level-now"),
  threshold: $("threshold-now"),
  points: $("point-count"),
  triggers: $("trigger-count"),
});
const training = new TrainingWizard();
const settings = new SettingsForm($("settings-form"), (document) => applySettings(document));

let connection = null;
let devices = [];
let lastState = null;
let lastHealth = null;
let pageId = null;
let stream = null;
let retryTimer = 0;

function problem(text) {
  const banner = $("panel-problem");
  banner.textContent = text || "";
  banner.hidden = !text;
}

function serviceMessage(text) {
  $("service-message").textContent = text;
}

function applySettings(document) {
  const sensitivity = document && document.detection ? document.detection.sensitivity : undefined;
  chart.setSensitivity(sensitivity);
}

function renderStatus(status) {
  const element = $("status");
  const previous = connection;
  connection = status.connection;
  element.dataset.connection = connection;
  // What the service last said stays on view, marked as no longer current.
  $("service-facts").classList.toggle("stale", connection !== "connected");
  if (connection === "connected") {
    element.textContent = `Connected to the service on port ${status.port}.`;
    $("port").textContent = String(status.port);
  } else {
    const where = `${status.host || "127.0.0.1"}, ports ${status.ports || "?"}`;
    const failure = status.lastFailure ? `: ${status.lastFailure}` : "";
    const lead = connection === "lost" ? "Service lost, not found" : "Service not found";
    element.textContent = `${lead} on ${where}${failure}. Retrying…`;
    $("port").textContent = "not found";
    chart.pause();
  }
  // What the service holds may have changed while it was away (or it is another one).
  if (connection === "connected" && previous !== "connected") refreshAll();
}

function deviceName(id) {
  const device = devices.find((d) => d.id === id);
  return device ? `${device.name} (${id})` : id || "—";
}

function formatTime(iso) {
  const at = new Date(iso);
  return Number.isNaN(at.getTime()) ? iso : at.toLocaleTimeString();
}

function renderState(state) {
  if (!state || typeof state !== "object") return;
  lastState = state;
  $("detection-state").textContent = state.detection_state || "—";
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
  $("health").textContent = parts.length ? parts.join(", ") : "—";
}

function renderDevices(list) {
  devices = Array.isArray(list) ? list : [];
  const container = $("devices");
  container.replaceChildren();
  if (devices.length === 0) {
    const item = document.createElement("li");
    item.className = "muted";
    item.textContent = "No devices reported.";
    container.append(item);
  }
  for (const device of devices) {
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
async function refreshHealth() {
  if (healthPending) return;
  healthPending = true;
  try {
    lastHealth = await get("/api/health");
    renderHealth();
  } catch {
    // Health is a detail: the status line already says when the service is away.
  } finally {
    healthPending = false;
  }
}

async function refreshAll() {
  const tasks = [
    get("/api/devices").then((answer) => renderDevices(answer && answer.devices)),
    get("/api/state").then(renderState),
    get("/api/settings").then((document) => {
      applySettings(document);
      settings.offer(document);
    }),
    training.refresh(),
    refreshHealth(),
  ];
  const results = await Promise.allSettled(tasks);
  const failed = results.find((r) => r.status === "rejected");
  if (failed && connection === "connected") serviceMessage(describe(failed.reason));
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
    problem(error.kind === "unauthorized" ? TOKEN_HINT : describe(error));
    return retryLater();
  }
  stream = new EventSource(address);
  listen("hello", (data) => {
    retryDelay = 0;
    pageId = data.page;
    problem("");
    // A new connection may be to a restarted panel: the next status decides what to re-fetch.
    connection = null;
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
  const source = stream;
  source.addEventListener("error", () => {
    if (source !== stream) return; // an older stream, already replaced
    if (source.readyState === EventSource.CLOSED) {
      // The browser gives up on an answer that is not a stream (a 401 among them) and does
      // not say which: ask once, plainly.
      checkAccess();
    } else {
      problem("The panel does not answer; retrying…");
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
      problem(statusError.kind === "unauthorized" ? TOKEN_HINT : describe(statusError));
    }
  }
  retryLater();
}

onUnauthorized(() => problem(TOKEN_HINT));

$("clear-error").addEventListener("click", async () => {
  serviceMessage("Clearing the error…");
  try {
    await post("/api/clear-error");
    serviceMessage("Error cleared.");
    renderState(await get("/api/state"));
  } catch (error) {
    serviceMessage(describe(error));
  }
});

$("test-trigger").addEventListener("click", async () => {
  serviceMessage("Sending a test trigger…");
  try {
    await post("/api/trigger");
    serviceMessage("Test trigger sent.");
    renderState(await get("/api/state"));
  } catch (error) {
    serviceMessage(describe(error));
  }
});

document.addEventListener("visibilitychange", postVisibility);

// The stream's first events say where the service is; a refused stream is looked into.
openStream();
