// The VR runtime's card: the panel's VR session as the "vr" event tells it (the state, why,
// since when, the next attempt), and "Try now" while it is not connected. No runtime at all is
// the usual case on a computer without SteamVR, and is said as plainly as a connected one.
import { post, describe } from "./api.js";
import { Message, ago } from "./messages.js";

// The state's name first, as the session names it.
const HEADLINES = {
  "not installed": "Not installed: no VR runtime is installed on this computer.",
  waiting: "Waiting for the VR runtime.",
  connected: "Connected to the VR runtime.",
  stopped: "Stopped: the VR runtime asked to quit.",
};

export class VRCard {
  constructor(elements) {
    this.elements = elements;
    this.message = new Message(elements.message);
    // The last document and when it came: its ages count on from there.
    this.document = null;
    this.receivedAt = 0;
    this.panelStopped = false;
    elements.retry.addEventListener("click", () => this.retry());
  }

  // A "vr" event (or GET /api/vr).
  render(document) {
    if (!document || typeof document !== "object" || typeof document.state !== "string") return;
    const previous = this.document && this.document.state;
    this.document = document;
    this.receivedAt = performance.now();
    this.panelStopped = false;
    if (previous && previous !== document.state) this.message.clear();
    const { status, reason } = this.elements;
    status.dataset.vr = document.state;
    status.textContent = HEADLINES[document.state] || document.state;
    reason.textContent = document.reason || "none";
    this.elements.facts.classList.remove("stale");
    this.tick();
  }

  // The panel does not answer: what the card shows is no longer current.
  stopped() {
    this.panelStopped = true;
    this.elements.status.dataset.vr = "unknown";
    this.elements.status.textContent = "Not known: the panel does not answer.";
    this.elements.facts.classList.add("stale");
    this.tick();
  }

  // The ages, once a second, without asking the panel.
  tick() {
    const { since, next, failed, retry } = this.elements;
    const document = this.document;
    retry.disabled = this.panelStopped || !document || document.state === "connected";
    if (!document) return;
    const elapsed = performance.now() - this.receivedAt;
    since.textContent = `${ago(document.since + elapsed)} ago`;
    failed.textContent = String(document.failedAttempts || 0);
    if (document.state === "connected") {
      next.textContent = "none needed";
    } else if (typeof document.nextAttempt === "number") {
      const left = Math.ceil(document.nextAttempt - elapsed / 1000);
      next.textContent = left > 0 ? `in ${left} s` : "now";
    } else {
      next.textContent = document.state === "stopped" ? "none: Try now connects again" : "under way";
    }
  }

  async retry() {
    this.message.show("Trying the VR runtime now…");
    try {
      await post("/api/vr/retry");
      this.message.show("Attempt asked for.", "done");
    } catch (error) {
      this.message.failure(
        error.kind === "conflict" ? "The VR runtime is connected already." : describe(error),
        error,
      );
    }
  }
}
