// The training wizard: start a round, watch it collect, try sensitivities on its preview,
// then keep it (finalize) or drop it (discard).
import { get, post, describe } from "./api.js";
import { Message } from "./messages.js";

const RECOMPUTE_DELAY_MS = 200;

const $ = (id) => document.getElementById(id);

function fixed(value, digits) {
  return typeof value === "number" && Number.isFinite(value) ? value.toFixed(digits) : "—";
}

export class TrainingWizard {
  // `settings` is the settings form: a finalize changes the settings, and the form's Save
  // waits until it shows them.
  constructor(settings) {
    this.settings = settings;
    this.available = false;
    this.state = $("training-state");
    this.progress = $("training-progress");
    this.samples = $("training-samples");
    this.preview = $("training-preview");
    this.slider = $("training-sensitivity");
    this.sliderValue = $("training-sensitivity-value");
    this.startButton = $("training-start");
    this.finalizeButton = $("training-finalize");
    this.discardButton = $("training-discard");
    this.message = new Message($("training-message"));
    this.current = null;
    this.busy = false;
    // Once the person moves the slider in a round, the slider shows their choice, not the
    // service's preview, until the round ends.
    this.sliderChosen = false;
    this.timer = 0;
    this.watchdog = 0;
    this.sequence = 0;

    this.startButton.addEventListener("click", () => this.act("start"));
    this.discardButton.addEventListener("click", () => this.act("discard"));
    this.finalizeButton.addEventListener("click", () => this.act("finalize"));
    this.slider.addEventListener("input", () => {
      this.sliderChosen = true;
      this.sliderValue.textContent = Number(this.slider.value).toFixed(2);
      clearTimeout(this.timer);
      this.timer = setTimeout(() => this.recompute(), RECOMPUTE_DELAY_MS);
    });
  }

  async refresh() {
    try {
      this.render(await get("/api/training"));
    } catch (error) {
      this.message.failure(describe(error), error);
    }
  }

  // Whether the service can be asked: the buttons need it.
  setAvailable(available) {
    this.available = available;
    this.enable();
  }

  render(progress) {
    if (!progress || typeof progress !== "object") return;
    const previous = this.current ? this.current.state : null;
    this.current = progress;
    const state = String(progress.state || "unknown");
    const collected = Number(progress.samples_collected) || 0;
    const target = Number(progress.target) || 0;
    this.state.textContent = progress.last_error ? `${state} — ${progress.last_error}` : state;
    this.progress.max = Math.max(target, 1);
    this.progress.value = Math.min(collected, Math.max(target, 1));
    this.samples.textContent = `${collected} / ${target}`;

    const preview = progress.thresholds_preview;
    if (preview && typeof preview === "object") {
      const summary = preview.spectral_profile_summary || {};
      $("preview-sensitivity").textContent = fixed(preview.sensitivity, 2);
      $("preview-energy").textContent = fixed(preview.energy_threshold, 4);
      $("preview-mean").textContent = fixed(summary.mean, 4);
      $("preview-stddev").textContent = fixed(summary.stddev, 4);
      $("preview-size").textContent = summary.size === undefined ? "—" : String(summary.size);
      if (!this.sliderChosen && typeof preview.sensitivity === "number") {
        this.slider.value = String(preview.sensitivity);
        this.sliderValue.textContent = Number(this.slider.value).toFixed(2);
      }
      this.preview.hidden = false;
    } else {
      this.preview.hidden = true;
    }

    if (state !== "collecting" && state !== "ready") this.sliderChosen = false;
    // The stream tells each change of a collecting round; should one go missing, the page
    // still learns, a little later, that the round is ready.
    clearTimeout(this.watchdog);
    if (state === "collecting") this.watchdog = setTimeout(() => this.refresh(), 3000);
    if (state === "ready" && previous !== "ready" && !this.busy) {
      this.say("All samples are in: choose a sensitivity, then Finalize to keep it or Discard.");
    }
    this.enable();
  }

  enable() {
    const state = this.current ? this.current.state : null;
    const running = state === "collecting" || state === "ready";
    // Not disabled while a request is out: that would drop the keyboard focus mid-action.
    const off = !this.available;
    this.startButton.disabled = off || running || !this.current;
    this.finalizeButton.disabled = off || state !== "ready";
    this.discardButton.disabled = off || !running;
    this.slider.disabled = off || this.preview.hidden;
  }

  say(text) {
    this.message.show(text);
  }

  async act(what) {
    if (this.busy) return;
    clearTimeout(this.timer);
    this.busy = true;
    try {
      if (what === "start") {
        this.sliderChosen = false;
        await post("/api/training/start");
        this.say("Collecting samples: make the sound you want detected, again and again.");
      } else if (what === "discard") {
        await post("/api/training/cancel");
        this.message.show("Training discarded; the settings are unchanged.", "done");
      } else {
        // Read before the request: the stream may end the round (and hide the preview)
        // before the answer comes back.
        const chosen = this.preview.hidden ? null : Number(this.slider.value);
        // The settings form's Save waits until it shows what the finalize applied: a save
        // sent before would be judged against settings the finalize has replaced.
        const release = this.settings.hold();
        let answer = null;
        try {
          answer = await post(
            "/api/training/finalize",
            chosen === null ? { confirm: true } : { confirm: true, sensitivity: chosen },
          );
        } finally {
          await release(answer && answer.settings);
        }
        this.message.show(
          chosen === null
            ? "Training finalized."
            : `Training finalized: sensitivity ${chosen.toFixed(2)} applied.`,
        );
      }
    } catch (error) {
      this.message.failure(describe(error), error);
    } finally {
      this.busy = false;
    }
    await this.refresh();
    // The button just used may now be disabled, which leaves the keyboard focus nowhere.
    if (document.activeElement === document.body || document.activeElement.disabled) {
      const next = [this.finalizeButton, this.discardButton, this.startButton].find(
        (b) => !b.disabled,
      );
      if (next) next.focus();
    }
  }

  async recompute() {
    const sequence = ++this.sequence;
    const sensitivity = Number(this.slider.value);
    try {
      await post("/api/training/recompute", { sensitivity });
      const progress = await get("/api/training");
      // A later move of the slider has its own answer coming; this one is stale.
      if (sequence === this.sequence) this.render(progress);
    } catch (error) {
      if (sequence === this.sequence) this.message.failure(describe(error), error);
    }
  }
}
