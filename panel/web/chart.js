// The level graph: the last 30 s of input level, the threshold the sensitivity gives (as the
// panel computed it, in the settings it sends) and a mark at each trigger. Events only change
// the data; drawing happens at most once a frame.

const WINDOW_MS = 30000;
const FLOOR_DBFS = -60;
const CEILING_DBFS = 0;

export class LevelChart {
  constructor(element, readouts) {
    this.element = element;
    this.readouts = readouts;
    this.points = [];
    // A trigger's second as the service gives it, mapped to where its mark is drawn.
    this.marks = new Map();
    this.threshold = null;
    this.latest = null;
    this.frame = 0;
    this.graph = null;
    this.paused = false;
    // Dygraphs' legend writes style attributes, which the page's Content-Security-Policy
    // refuses on every redraw; the page carries its own key instead.
    Dygraph.PLUGINS = Dygraph.PLUGINS.filter((plugin) => plugin !== Dygraph.Plugins.Legend);
  }

  // `thresholdDbfs` is the panel's, from `sensitivity`; anything but a finite number is none.
  setThreshold(thresholdDbfs, sensitivity) {
    this.threshold =
      typeof thresholdDbfs === "number" && Number.isFinite(thresholdDbfs) ? thresholdDbfs : null;
    this.readouts.threshold.textContent =
      this.threshold === null
        ? "—"
        : `${this.threshold.toFixed(1)} dBFS (sensitivity ${sensitivity})`;
    this.schedule();
  }

  addLevel(level) {
    if (!level || typeof level.dbfs !== "number" || typeof level.time !== "number") return;
    // A threshold of null leaves a gap rather than a line at a made-up value; one below the
    // graph (down to the service's -100) runs along its bottom edge, and the readout says where.
    const line = this.threshold === null ? null : Math.max(FLOOR_DBFS, this.threshold);
    this.points.push([new Date(level.time), level.dbfs, line]);
    this.latest = level;
    this.paused = false;
    this.schedule();
  }

  // No service, no level: the last reading must not pass for the present one.
  pause() {
    if (this.paused) return;
    this.paused = true;
    // A row of nulls breaks the line: the outage shows as a gap, not as a slope across it.
    if (this.latest) this.points.push([new Date(this.latest.time + 1), null, null]);
    this.schedule();
  }

  // `iso` is the service's time of the trigger, in whole seconds; `seen`, when given, is when
  // the panel noticed it. The trigger happened within that second and before it was seen, so
  // the mark goes to the earlier of the two ends, not up to a second ahead of the sound.
  addTrigger(iso, seen) {
    const second = Date.parse(iso);
    if (!Number.isFinite(second)) return;
    const noticed = typeof seen === "number" && Number.isFinite(seen) && seen >= second;
    if (this.marks.has(second) && !noticed) return;
    this.marks.set(second, noticed ? Math.min(seen, second + 999) : second);
    this.schedule();
  }

  schedule() {
    if (!this.frame) this.frame = requestAnimationFrame(() => this.draw());
  }

  windowEnd() {
    return this.latest ? this.latest.time : Date.now();
  }

  draw() {
    this.frame = 0;
    const end = this.windowEnd();
    const start = end - WINDOW_MS;
    let drop = 0;
    while (drop < this.points.length && this.points[drop][0].getTime() < start) drop++;
    if (drop) this.points.splice(0, drop);
    for (const [second, at] of this.marks) {
      if (at < start) this.marks.delete(second);
    }

    this.readouts.level.textContent =
      this.latest && !this.paused ? `${this.latest.dbfs.toFixed(1)} dBFS` : "—";
    this.readouts.points.textContent = String(this.points.length);
    // Once the window is full the count holds steady; the newest reading's time still moves.
    this.readouts.points.dataset.newest = this.latest ? String(this.latest.time) : "";
    const drawn =
      this.points.length === 0 ? 0 : [...this.marks.values()].filter((at) => at <= end).length;
    this.readouts.triggers.textContent = String(drawn);

    if (this.points.length === 0) return;
    const options = { file: this.points, dateWindow: [start, end] };
    if (this.graph) {
      this.graph.updateOptions(options);
      return;
    }
    this.graph = new Dygraph(this.element, this.points, {
      labels: ["time", "level", "threshold"],
      ylabel: "dBFS",
      valueRange: [FLOOR_DBFS, CEILING_DBFS],
      dateWindow: [start, end],
      colors: ["#1f6fb2", "#c0392b"],
      series: { threshold: { strokePattern: Dygraph.DASHED_LINE, strokeWidth: 1.5 } },
      resizable: "passive",
      interactionModel: Dygraph.nonInteractiveModel,
      underlayCallback: (context, area, graph) => this.drawMarks(context, area, graph),
    });
  }

  drawMarks(context, area, graph) {
    context.save();
    context.strokeStyle = "#8e44ad";
    context.fillStyle = "#8e44ad";
    context.lineWidth = 2;
    for (const at of this.marks.values()) {
      const x = graph.toDomXCoord(at);
      if (x < area.x || x > area.x + area.w) continue;
      context.beginPath();
      context.moveTo(x, area.y);
      context.lineTo(x, area.y + area.h);
      context.stroke();
      context.beginPath();
      context.moveTo(x - 5, area.y);
      context.lineTo(x + 5, area.y);
      context.lineTo(x, area.y + 8);
      context.fill();
    }
    context.restore();
  }
}
