// The page's sentences about what just happened, each tied to the state it describes: one that
// says the service is away goes when the service is back, one that reports a done action goes
// after a while or when the connection changes. None stays to contradict the banner.
import { ApiError } from "./api.js";

const SHORT_LIVED_MS = 6000;

// How long ago, in words a person reads at a glance.
export function ago(ms) {
  const seconds = Math.round(ms / 1000);
  return seconds < 60 ? `${seconds} s` : `${Math.round(seconds / 60)} min`;
}
const all = new Set();

// Failures that mean "the service (or the panel) is not there": they end when it is back.
const AWAY = new Set(["not_connected", "timeout", "panel_unreachable", "cancelled", "stopping"]);

export function endsWhenBack(error) {
  return error instanceof ApiError && AWAY.has(error.kind);
}

export class Message {
  constructor(element) {
    this.element = element;
    this.until = null;
    this.timer = 0;
    all.add(this);
  }

  // until: "back" (the service answers again), "done" (a short report: cleared after a few
  // seconds or at the next change of the connection), or nothing (stays until replaced).
  show(text, until = null) {
    clearTimeout(this.timer);
    this.element.textContent = text;
    this.until = text ? until : null;
    if (this.until === "done") this.timer = setTimeout(() => this.clear(), SHORT_LIVED_MS);
  }

  // A failure's sentence, tied to what caused it: one that says the audio device is lost
  // goes when the service reports it working again.
  failure(text, error) {
    const audio = error instanceof ApiError && error.field === "audio_device_lost";
    this.show(text, endsWhenBack(error) ? "back" : audio ? "audio" : null);
  }

  clear() {
    clearTimeout(this.timer);
    this.element.textContent = "";
    this.until = null;
  }
}

// The service reports its audio device working.
export function audioWorking() {
  for (const message of all) if (message.until === "audio") message.clear();
}

// The connection changed; `answering` when the service (through the panel) answers now.
export function connectionChanged(answering) {
  for (const message of all) {
    if (message.until === "done" || (answering && message.until === "back")) message.clear();
  }
}
