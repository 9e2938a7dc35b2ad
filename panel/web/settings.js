// The settings form. The page checks only that each value has the right type; whether it lies
// in range is the service's call, and its reason is shown beside the field it names.
//
// Save sends only the fields the person edited, each with the value the form showed for it
// (its base): the panel writes them into the service's settings as they are at that moment,
// and refuses a field another client changed meanwhile, which the form then offers to
// overwrite or to reload. Fields the person did not edit follow the service as it changes.
import { get, put, describe, ApiError } from "./api.js";
import { Message } from "./messages.js";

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

function sameValue(a, b) {
  if (typeof a === "number" && typeof b === "number") {
    return a === b || Math.fround(a) === Math.fround(b);
  }
  return a === b;
}

function shownValue(value) {
  return value === undefined || value === null ? "not known" : JSON.stringify(value);
}

export class SettingsForm {
  constructor(form, onSaved) {
    this.form = form;
    this.container = form.querySelector("#settings-fields");
    this.message = new Message(form.querySelector("#settings-message"));
    this.saveButton = form.querySelector("#save-settings");
    this.reloadButton = form.querySelector("#reload-settings");
    this.conflictBox = form.querySelector("#settings-conflict");
    this.conflictText = form.querySelector("#settings-conflict-text");
    this.onSaved = onSaved;
    this.document = null;
    this.fields = [];
    this.busy = false;
    this.pending = null;
    // Something else is changing the settings (a finalize): Save waits for its result.
    this.holds = 0;
    this.available = false;
    this.conflict = null;
    // When a save's failure was put up (Date.now()): a later read of the settings ends it.
    this.failedAt = 0;
    this.failureText = "";
    form.addEventListener("submit", (event) => {
      event.preventDefault();
      this.save(false);
    });
    this.reloadButton.addEventListener("click", () => this.reload());
    form.querySelector("#settings-overwrite").addEventListener("click", () => this.save(true));
    form
      .querySelector("#settings-keep-theirs")
      .addEventListener("click", () => this.keepTheirs());
    // The fields are there before the service is found, so the page never looks broken, but
    // disabled and marked: an empty field or a clear checkbox would read as a value.
    this.unknownNote = document.createElement("p");
    this.unknownNote.id = "settings-unknown";
    this.unknownNote.className = "muted";
    this.unknownNote.textContent = "Not known: the service's settings have not been read yet.";
    this.container.before(this.unknownNote);
    this.build();
    this.setKnown(false);
    this.enable();
  }

  setKnown(known) {
    this.unknownNote.hidden = known;
    for (const field of this.fields) {
      field.input.disabled = !known;
      if (field.type === "boolean") field.input.indeterminate = !known;
    }
  }

  setDocument(document) {
    if (!this.document) this.setKnown(true);
    this.document = document;
  }

  // The panel's word on the settings (its status's "settings" value): a read that succeeded
  // after a save failed ends that failure's sentence.
  noteRead(value) {
    if (!this.failedAt || !value || !value.known || value.failure) return;
    if (typeof value.age !== "number" || Date.now() - value.age <= this.failedAt) return;
    if (this.message.element.textContent === this.failureText) this.message.clear();
    this.failedAt = 0;
  }

  // Whether the service can be asked (Save and Reload need it).
  setAvailable(available) {
    this.available = available;
    this.enable();
  }

  enable() {
    const usable = this.available && this.holds === 0;
    this.saveButton.disabled = !usable;
    this.reloadButton.disabled = !this.available;
    for (const button of this.conflictBox.querySelectorAll("button")) button.disabled = !usable;
  }

  // Holds Save until the returned function is called with the settings the other change
  // left (or nothing: they are read then); those become the form's base first.
  hold() {
    this.holds++;
    this.enable();
    let released = false;
    return async (document) => {
      if (released) return;
      released = true;
      try {
        if (!document || typeof document !== "object") document = await get("/api/settings");
        this.merge(document);
      } catch (error) {
        this.message.failure(describe(error), error);
      } finally {
        this.holds--;
        this.enable();
      }
    };
  }

  // A document the service pushed. Fields the person has not edited take its values; edited
  // ones keep the person's, and their base, so that Save can tell if the service moved.
  offer(document) {
    if (!document || typeof document !== "object") return;
    if (this.busy) {
      // Most likely the echo of the save under way: judged once its answer is in.
      this.pending = document;
      return;
    }
    this.merge(document);
  }

  merge(document) {
    this.setDocument(document);
    this.endFailure();
    const moved = [];
    for (const field of this.fields) {
      const value = lookup(document, field.key);
      if (!this.edited(field)) this.fill(field, value);
      else if (!sameValue(value, field.original)) moved.push(field.label);
    }
    // While a conflict is on view, it already says so, with both values.
    if (moved.length && !this.conflict) {
      this.message.show(
        `The service's ${moved.join(", ")} changed while you edited it; Save will ask before ` +
          "overwriting it.",
      );
    }
  }

  async reload() {
    this.message.show("Loading…");
    try {
      const document = await get("/api/settings");
      this.show(document);
      this.message.show("Loaded from the service.", "done");
    } catch (error) {
      this.message.failure(describe(error), error);
    }
  }

  // The service's document, every edit dropped.
  show(document) {
    this.setDocument(document);
    for (const field of this.fields) this.fill(field, lookup(document, field.key));
    this.clearErrors();
    this.hideConflict();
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
      return { ...field, input, error, shown: field.type === "boolean" ? false : "" };
    });
  }

  fill(field, value) {
    field.original = value;
    if (field.type === "boolean") {
      field.input.checked = value === true;
      field.shown = field.input.checked;
      return;
    }
    field.input.value = value === undefined || value === null ? "" : String(value);
    // What the input shows, which is not always the value: a text input drops line breaks.
    field.shown = field.input.value;
  }

  // A new base for a field whose typed text stays: it still counts as edited unless the text
  // is what the base would show.
  rebase(field, value) {
    field.original = value;
    if (field.type === "boolean") {
      field.shown = value === true;
      return;
    }
    const text = value === undefined || value === null ? "" : String(value);
    field.shown = field.type === "string" ? text.replace(/[\r\n]/g, "") : text;
  }

  // What the input holds now, to tell later typing from what a save sent.
  typed(field) {
    return field.type === "boolean" ? field.input.checked : field.input.value;
  }

  // Whether the person changed what the field showed. A number input shows rubbish as empty,
  // so an emptied field counts as edited (and is refused as not a number).
  edited(field) {
    if (field.type === "boolean") return field.input.checked !== field.shown;
    return field.input.value !== field.shown || field.input.validity.badInput === true;
  }

  // The value to send, or a reason the text is not of the field's type.
  read(field) {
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

  async save(overwrite) {
    if (this.busy || this.holds > 0) return;
    if (!this.document) {
      this.message.show("The settings have not been loaded yet; press Reload.");
      return;
    }
    this.clearErrors();
    const changes = {};
    let firstBad = null;
    for (const field of this.fields) {
      if (!this.edited(field)) continue;
      const { value, problem } = this.read(field);
      if (problem) {
        this.setError(field, problem);
        firstBad = firstBad || field;
      } else {
        // After a conflict, Overwrite is meant against the service's value it showed, and no
        // other: a value changed again since is refused and named once more.
        const shown = overwrite && (this.conflict || []).find((c) => c.field === field.key);
        const base = shown ? shown.theirs : field.original;
        changes[field.key] = { value, base: base === undefined ? null : base };
      }
    }
    if (firstBad) {
      this.message.show("Nothing was sent: correct the marked fields first.");
      firstBad.input.focus();
      return;
    }
    if (Object.keys(changes).length === 0) {
      this.hideConflict();
      this.message.show("Nothing to save: no field was changed.", "done");
      return;
    }
    // The button stays enabled (a disabled one drops the keyboard focus); `busy` turns
    // repeats away.
    this.busy = true;
    this.form.setAttribute("aria-busy", "true");
    this.message.show("Saving…");
    // The person may go on typing while the save is under way: that text is not saved.
    const atSend = new Map(this.fields.map((field) => [field, this.typed(field)]));
    try {
      const answer = await put("/api/settings", { changes });
      const saved = answer && answer.settings;
      this.pending = null;
      let later = false;
      if (saved) {
        this.setDocument(saved);
        for (const field of this.fields) {
          const value = lookup(saved, field.key);
          if (this.typed(field) === atSend.get(field)) this.fill(field, value);
          else if (field.key in changes) this.rebase(field, value);
          if (this.edited(field)) later = true;
        }
        this.clearErrors();
        this.hideConflict();
      }
      if (later) this.message.show("Saved; your later edits are not saved yet.", "done");
      else this.message.show("Saved.", "done");
      this.onSaved(saved || this.document);
      if (this.saveButton.disabled || document.activeElement === document.body) {
        this.saveButton.focus();
      }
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
    const conflicts =
      error instanceof ApiError && error.status === 409 && Array.isArray(error.body.conflicts)
        ? error.body.conflicts
        : null;
    if (conflicts && conflicts.length) {
      this.showConflict(conflicts);
      return;
    }
    const field = error instanceof ApiError && this.fields.find((f) => f.key === error.field);
    if (field) {
      this.setError(field, error.reason || error.detail);
      field.input.focus();
    }
    this.failureText = `Not saved: ${describe(error)}`;
    this.message.failure(this.failureText, error);
    // A refusal of a field stands until the field changes; a service that could not be read
    // or written is over once it is read again.
    this.failedAt = field ? 0 : Date.now();
  }

  // The settings were read again: what stopped the save has passed.
  endFailure() {
    if (this.failedAt && this.message.element.textContent === this.failureText) {
      this.message.clear();
    }
    this.failedAt = 0;
  }

  showConflict(conflicts) {
    this.conflict = conflicts;
    const parts = conflicts.map((c) => {
      const field = this.fields.find((f) => f.key === c.field);
      const name = field ? field.label : c.field;
      return `${name}: yours ${shownValue(c.yours)}, the service's ${shownValue(c.theirs)}`;
    });
    this.conflictText.textContent =
      `Not saved: another client changed ${parts.join("; ")}. ` +
      "Overwrite writes yours; Reload keeps the service's.";
    this.conflictBox.hidden = false;
    this.message.clear();
    this.enable();
    this.form.querySelector("#settings-overwrite").focus();
  }

  hideConflict() {
    this.conflict = null;
    this.conflictBox.hidden = true;
    this.conflictText.textContent = "";
  }

  // The other client's values stay: the conflicting fields take the service's values, and
  // the person's other edits are kept (not yet saved).
  async keepTheirs() {
    const conflicts = this.conflict || [];
    try {
      const document = await get("/api/settings");
      for (const c of conflicts) {
        const field = this.fields.find((f) => f.key === c.field);
        if (field) this.fill(field, lookup(document, field.key));
      }
      this.merge(document);
      this.hideConflict();
      const others = this.fields.some((f) => this.edited(f));
      this.message.show(
        others
          ? "Reloaded: the service's values are kept; your other edits are still to be saved."
          : "Reloaded: the service's values are kept.",
      );
      this.reloadButton.focus();
    } catch (error) {
      this.message.failure(describe(error), error);
    }
  }
}
