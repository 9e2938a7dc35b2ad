// The settings form. The page checks only that each value has the right type; whether it lies
// in range is the service's call, and its reason is shown beside the field it names.
import { get, put, describe, ApiError } from "./api.js";

const FIELDS = [
  { key: "version", type: "integer", label: "Version" },
  { key: "audio.bufferSizeMs", type: "integer", label: "Audio buffer (ms)" },
  { key: "detection.sensitivity", type: "number", label: "Sensitivity" },
  { key: "detection.minDurationMs", type: "integer", label: "Minimum duration (ms)" },
  { key: "detection.cooldownMs", type: "integer", label: "Cooldown (ms)" },
  { key: "detection.fftSize", type: "integer", label: "FFT size" },
  { key: "steamvr.dashboardClickEnabled", type: "boolean", label: "Dashboard click enabled" },
  { key: "steamvr.customActionBinding", type: "string", label: "Custom action binding" },
  { key: "training.dataFile", type: "string", label: "Training data file" },
  { key: "shownTrayNotification", type: "boolean", label: "Tray notification shown" },
];

function lookup(document, key) {
  return key
    .split(".")
    .reduce((node, part) => (node && typeof node === "object" ? node[part] : undefined), document);
}

function assign(document, key, value) {
  const parts = key.split(".");
  let node = document;
  for (const part of parts.slice(0, -1)) {
    if (!node[part] || typeof node[part] !== "object") node[part] = {};
    node = node[part];
  }
  node[parts[parts.length - 1]] = value;
}

export class SettingsForm {
  constructor(form, onSaved) {
    this.form = form;
    this.container = form.querySelector("#settings-fields");
    this.message = form.querySelector("#settings-message");
    this.onSaved = onSaved;
    this.document = null;
    this.fields = [];
    this.dirty = false;
    this.busy = false;
    this.pending = null;
    form.addEventListener("submit", (event) => {
      event.preventDefault();
      this.save();
    });
    form.querySelector("#reload-settings").addEventListener("click", () => this.reload());
    form.addEventListener("input", () => {
      this.dirty = true;
    });
    // The fields are there, empty, before the service is found: the page never looks broken.
    this.build();
  }

  // A document the service pushed: taken only while the person has nothing unsaved, so
  // their edits are never overwritten behind their back.
  offer(document) {
    if (!document || typeof document !== "object") return;
    if (this.busy) {
      // Most likely the echo of the save under way: judged once its answer is in.
      this.pending = document;
      return;
    }
    if (this.dirty && this.document) {
      if (JSON.stringify(document) !== JSON.stringify(this.document)) {
        this.say(
          "The service's settings changed meanwhile; Reload shows them (and drops your edits).",
        );
      }
      return;
    }
    this.show(document);
  }

  async reload() {
    this.say("Loading…");
    try {
      const document = await get("/api/settings");
      this.show(document);
      this.say("Loaded from the service.");
    } catch (error) {
      this.say(describe(error));
    }
  }

  show(document) {
    this.document = document;
    this.dirty = false;
    for (const field of this.fields) this.fill(field, lookup(document, field.key));
    this.clearErrors();
  }

  build() {
    this.fields = FIELDS.map((field) => {
      const row = document.createElement("div");
      row.className = `field field-${field.type}`;
      const input = document.createElement("input");
      input.id = `setting-${field.key}`;
      input.name = field.key;
      const label = document.createElement("label");
      label.htmlFor = input.id;
      label.textContent = field.label;
      if (field.type === "boolean") {
        input.type = "checkbox";
      } else if (field.type === "integer" || field.type === "number") {
        input.type = "number";
        // No min or max: ranges belong to the service, and the browser must not refuse a
        // value the service would explain.
        input.step = field.type === "integer" ? "1" : "any";
      } else {
        input.type = "text";
        input.autocomplete = "off";
      }
      const error = document.createElement("p");
      error.id = `error-${field.key}`;
      error.className = "field-error";
      error.setAttribute("aria-live", "polite");
      input.setAttribute("aria-describedby", error.id);
      if (field.type === "boolean") row.append(input, label, error);
      else row.append(label, input, error);
      this.container.append(row);
      return { ...field, input, error };
    });
  }

  fill(field, value) {
    field.original = value;
    if (field.type === "boolean") {
      field.input.checked = value === true;
      return;
    }
    field.input.value = value === undefined || value === null ? "" : String(value);
    // What the input shows, which is not always the value: a text input drops line breaks.
    field.shown = field.input.value;
  }

  // The value to send, or a reason the text is not of the field's type. A field left as it
  // was shown sends the service's own value, so that saving one change rewrites no other.
  read(field) {
    // An empty field is read as typed: a number input also shows rubbish as empty.
    if (field.type !== "boolean" && field.original !== undefined && field.shown !== "" &&
        field.input.value === field.shown) {
      return { value: field.original };
    }
    const text = field.input.value.trim();
    switch (field.type) {
      case "boolean":
        return { value: field.input.checked };
      case "string":
        return { value: field.input.value };
      case "integer": {
        if (!/^[-+]?\d+$/.test(text)) return { problem: "Enter a whole number." };
        return { value: Number(text) };
      }
      default: {
        const n = Number(text);
        if (text === "" || !Number.isFinite(n)) return { problem: "Enter a number." };
        return { value: n };
      }
    }
  }

  clearErrors() {
    for (const field of this.fields) this.setError(field, "");
  }

  setError(field, text) {
    field.error.textContent = text;
    if (text) field.input.setAttribute("aria-invalid", "true");
    else field.input.removeAttribute("aria-invalid");
  }

  say(text) {
    this.message.textContent = text;
  }

  async save() {
    if (this.busy) return;
    if (!this.document) {
      this.say("The settings have not been loaded yet; press Reload.");
      return;
    }
    this.clearErrors();
    const body = structuredClone(this.document);
    let firstBad = null;
    for (const field of this.fields) {
      const { value, problem } = this.read(field);
      if (problem) {
        this.setError(field, problem);
        firstBad = firstBad || field;
      } else {
        assign(body, field.key, value);
      }
    }
    if (firstBad) {
      this.say("Nothing was sent: correct the marked fields first.");
      firstBad.input.focus();
      return;
    }
    // The button stays enabled (a disabled one drops the keyboard focus); `busy` turns
    // repeats away.
    this.busy = true;
    this.form.setAttribute("aria-busy", "true");
    this.say("Saving…");
    try {
      await put("/api/settings", body);
      this.document = body;
      this.dirty = false;
      this.say("Saved.");
      this.onSaved(body);
    } catch (error) {
      this.showFailure(error);
    } finally {
      this.busy = false;
      this.form.removeAttribute("aria-busy");
    }
    const pending = this.pending;
    this.pending = null;
    if (pending) this.offer(pending);
  }

  showFailure(error) {
    const field = error instanceof ApiError && this.fields.find((f) => f.key === error.field);
    if (field) {
      this.setError(field, error.reason || error.detail);
      this.say(`Not saved: ${describe(error)}`);
      field.input.focus();
    } else {
      this.say(`Not saved: ${describe(error)}`);
    }
  }
}
