// Requests to the panel's /api/, and failures told as sentences a person understands.

export class ApiError extends Error {
  constructor(status, body) {
    super(body.message || body.reason || body.error || `HTTP ${status}`);
    this.status = status;
    this.kind = body.error || "unknown";
    this.field = body.field || "";
    this.reason = body.reason || "";
    this.detail = body.message || "";
    // The driver service's own status, 0 when it gave no answer (or the panel answered alone).
    this.serviceStatus = typeof body.serviceStatus === "number" ? body.serviceStatus : 0;
    this.body = body;
  }
}

const listeners = new Set();

// The session can be missing or stale on any request, not only on the event stream.
export function onUnauthorized(callback) {
  listeners.add(callback);
}

// The page proves it is the panel's own with this start's session secret: a cookie would not
// do, since browsers send it to pages on the host's other ports too. The secret lives in this
// tab's sessionStorage and goes out in a header that browsers never add by themselves.
const SESSION_HEADER = "X-Quillon-Session";
const SESSION_KEY = "quillon-panel-session";
let session = sessionStorage.getItem(SESSION_KEY);
let renewing = null;

// Trades the ticket the printed address left in a cookie for the session secret. Once per
// ticket: without one (the address not opened, or the panel restarted) it fails with 401.
export function renewSession() {
  if (!renewing) {
    renewing = (async () => {
      const answer = await send("POST", "/api/session", {});
      session = answer.session;
      sessionStorage.setItem(SESSION_KEY, session);
      return session;
    })().finally(() => {
      renewing = null;
    });
  }
  return renewing;
}

// The event stream cannot send a header: its address carries the secret.
export async function streamAddress(path) {
  if (!session) await renewSession();
  return `${path}${path.includes("?") ? "&" : "?"}session=${encodeURIComponent(session)}`;
}

export async function request(method, path, body) {
  if (!session) {
    try {
      await renewSession();
    } catch (error) {
      if (error.status === 401) listeners.forEach((callback) => callback(error));
      throw error;
    }
  }
  try {
    return await send(method, path, body);
  } catch (error) {
    if (error.status !== 401) throw error;
    // A stale secret (another start of the panel): a ticket may still be waiting.
    try {
      await renewSession();
    } catch {
      listeners.forEach((callback) => callback(error));
      throw error;
    }
    return send(method, path, body);
  }
}

async function send(method, path, body) {
  const options = { method, headers: {}, credentials: "same-origin", cache: "no-store" };
  if (session) options.headers[SESSION_HEADER] = session;
  if (body !== undefined) {
    options.headers["Content-Type"] = "application/json";
    options.body = JSON.stringify(body);
  }
  let response;
  try {
    response = await fetch(path, options);
  } catch (e) {
    throw new ApiError(0, { error: "panel_unreachable", message: String(e.message || e) });
  }
  let parsed = null;
  const text = await response.text();
  try {
    parsed = text ? JSON.parse(text) : null;
  } catch {
    parsed = null;
  }
  if (!response.ok) {
    const error = new ApiError(
      response.status,
      parsed && typeof parsed === "object" ? parsed : { message: text },
    );
    throw error;
  }
  return parsed;
}

export const get = (path) => request("GET", path);
export const post = (path, body) => request("POST", path, body === undefined ? {} : body);
export const put = (path, body) => request("PUT", path, body);

// The service names its 409/503 causes by code; the ones a person meets are said plainly,
// any other by the service's own reason.
const knownCauses = {
  training_in_progress: "a training round is already running",
  training_not_ready: "the training has not collected all its samples yet",
  no_samples: "no samples have been collected yet",
  audio_device_lost: "the audio device is lost",
  settings_not_saved: "the service could not save its settings",
};

function sentence(text) {
  if (!text) return "";
  return `${text[0].toUpperCase()}${text.slice(1)}${/[.!?]$/.test(text) ? "" : "."}`;
}

// A plain sentence for the cause, then the service's own words, which may say more.
function explained(lead, error) {
  const known = knownCauses[error.field];
  const own = error.reason || error.detail || error.field;
  const first = sentence(`${lead}${known || own}`);
  return known && own ? `${first} The service said: “${own}”` : first;
}

export const PANEL_STOPPED =
  "The panel has stopped: run quillon-panel again, it prints a new address.";

export const TOKEN_HINT =
  "This page has no valid session: open the address the panel printed, with its token.";

export function describe(error) {
  if (!(error instanceof ApiError)) return String(error && error.message ? error.message : error);
  switch (error.kind) {
    case "not_connected":
      return "The service is not connected; the panel keeps looking for it.";
    case "timeout":
      return "The service did not answer in time.";
    case "outcome_unknown":
      return "The service did not answer in time; the request may or may not have taken effect.";
    case "rejected":
      return `The service rejected ${error.field || "the request"}: ${
        error.reason || error.detail
      }`;
    case "conflict":
      return explained(knownCauses[error.field] ? "" : "the service refused: ", error);
    case "unavailable":
      return explained(knownCauses[error.field] ? "" : "the service is busy: ", error);
    case "protocol":
      if (error.serviceStatus >= 400) {
        return `The service answered an error (HTTP ${error.serviceStatus})${
          error.reason ? `: ${error.reason}` : "."
        }`;
      }
      return error.detail
        ? `The service answered something the panel could not read: ${error.detail}`
        : "The service answered something the panel could not read.";
    case "cancelled":
      return "The request was cancelled before the service answered.";
    case "invalid":
      return `The panel refused the request: ${error.reason || error.detail}`;
    case "unauthorized":
      return TOKEN_HINT;
    case "panel_unreachable":
      return PANEL_STOPPED;
    case "stopping":
      // The panel's own server, not the driver service, is going away.
      return "The panel is stopping.";
    default:
      return `The request failed (HTTP ${error.status}): ${error.reason || error.detail}`;
  }
}
