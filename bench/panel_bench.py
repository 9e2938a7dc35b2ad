#!/usr/bin/python3
"""quillon-panel with one page open in headless Chromium, against the emulator program.

Prints rows of the benchmark table: the panel's CPU use and resident memory over a 30 s window,
the delay from a level change in the emulator to the page, and the emulator's level request
rate while the page is hidden. Everything stays on loopback.

The delay: the emulator's signal jumps at each burst. A page-side EventSource records when
each level arrives (Date.now()); the emulator's own log says when each GET /telemetry/level
was answered. A rise seen at arrival A was read by the request just before A, and was not yet
there at the request before that one, R: the change happened after R, so A - R bounds the
delay from above. A - (the read that saw it) is the part the panel and the browser add.
"""
import argparse
import datetime
import os
import re
import statistics
import subprocess
import sys
import threading
import time

from selenium import webdriver
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.support.ui import WebDriverWait

WINDOW_S = 30
HIDDEN_WINDOW_S = 20


def start(command, log_path=None):
    process = subprocess.Popen(command, stdout=subprocess.PIPE,
                               stderr=open(log_path, "w") if log_path else subprocess.DEVNULL,
                               text=True)
    first = process.stdout.readline().strip()
    # Keep reading, so that a full pipe never holds the program.
    threading.Thread(target=lambda: process.stdout.read(), daemon=True).start()
    return process, first


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as stat:
        fields = stat.read().rsplit(")", 1)[1].split()
    ticks = os.sysconf("SC_CLK_TCK")
    return (int(fields[11]) + int(fields[12])) / ticks  # utime, stime


def resident_mib(pid):
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024
    return float("nan")


LOG_LINE = re.compile(r"^\[(\d\d):(\d\d):(\d\d)\.(\d\d\d)\] \[INFO\] GET /telemetry/level 200")


def level_reads(log_path):
    """Epoch milliseconds of each level request the emulator answered, from its log."""
    today = datetime.date.today()
    times = []
    with open(log_path) as log:
        for line in log:
            match = LOG_LINE.match(line)
            if match:
                h, m, s, ms = (int(g) for g in match.groups())
                local = datetime.datetime(today.year, today.month, today.day, h, m, s, ms * 1000)
                times.append(local.timestamp() * 1000)
    return times


def row(name, value, goal, met):
    print(f"| {name:<46} | {value:<30} | {goal:<16} | {'met' if met else 'MISSED'} |")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--panel", required=True)
    parser.add_argument("--emulator", required=True)
    parser.add_argument("--work", required=True)
    args = parser.parse_args()

    emulator_log = os.path.join(args.work, "emulator.log")
    emulator, first = start([args.emulator, "--port", "0", "--burst-period", "1000",
                             "--burst-length", "400"], emulator_log)
    port = first.rsplit(":", 1)[1]
    panel, first = start([args.panel, "--port", "0", "--ports", f"{port}-{port}", "-q"])
    url = first.split(" ", 2)[2]
    options = webdriver.ChromeOptions()
    for flag in ("--headless=new", "--no-sandbox", "--disable-gpu", "--window-size=1280,900"):
        options.add_argument(flag)
    options.binary_location = "/usr/bin/chromium"
    driver = webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=options)
    try:
        driver.get(url)
        WebDriverWait(driver, 30).until(lambda d: d.execute_async_script(
            "const done = arguments[0];"
            # The page's session secret, as the page itself sends it.
            "const session = sessionStorage.getItem('quillon-panel-session');"
            "if (!session) { done(false); return; }"
            "fetch('/api/status', {headers: {'X-Quillon-Session': session}})"
            ".then(r => r.json()).then(s => done(s.connection === 'connected'))"
            ".catch(() => done(false));"))
        driver.execute_script(
            "window.__probe = []; window.__source = new EventSource('/api/live?visible=1&session=' +"
            " encodeURIComponent(sessionStorage.getItem('quillon-panel-session')));"
            "window.__source.addEventListener('level', e => window.__probe.push("
            "[Date.now(), JSON.parse(e.data).dbfs]));")

        cpu_before, wall_before = cpu_seconds(panel.pid), time.monotonic()
        time.sleep(WINDOW_S)
        cpu = (cpu_seconds(panel.pid) - cpu_before) / (time.monotonic() - wall_before)
        rss = resident_mib(panel.pid)
        arrivals = driver.execute_script("return window.__probe;")
        driver.execute_script("window.__source.close();")

        reads = level_reads(emulator_log)
        bounds, transport = [], []
        for (at, dbfs), (_, before) in zip(arrivals[1:], arrivals[:-1]):
            if dbfs > -20 and before < -30:
                earlier = [r for r in reads if r <= at]
                if len(earlier) >= 2:
                    bounds.append(at - earlier[-2])
                    transport.append(at - earlier[-1])

        # Hidden: another tab in front; the page reports itself hidden.
        driver.switch_to.new_window("tab")
        time.sleep(3)
        hidden_from = time.time() * 1000
        time.sleep(HIDDEN_WINDOW_S)
        hidden_to = time.time() * 1000
        hidden_reads = [r for r in level_reads(emulator_log) if hidden_from <= r < hidden_to]
        hidden_rate = len(hidden_reads) / HIDDEN_WINDOW_S
    finally:
        driver.quit()
        panel.terminate()
        emulator.terminate()
        panel.wait(10)
        emulator.wait(10)

    row("panel CPU, one page open (30 s)", f"{cpu * 100:.2f} % of a core", "< 1 %", cpu < 0.01)
    row("panel resident memory, one page open", f"{rss:.1f} MiB", "-", True)
    if bounds:
        row(f"level change to page, bound ({len(bounds)} rises)",
            f"median {statistics.median(bounds):.0f} ms, max {max(bounds):.0f} ms", "< 300 ms",
            max(bounds) < 300)
        row("  of which read to page (panel + browser)",
            f"median {statistics.median(transport):.1f} ms, max {max(transport):.1f} ms", "-", True)
    else:
        row("level change to page", "no rise seen", "< 300 ms", False)
    row("level reads/s with the page hidden", f"{hidden_rate:.2f} /s (hidden cadence 2 s)",
        "~0.5 /s", hidden_rate <= 0.75)
    return 0


if __name__ == "__main__":
    sys.exit(main())
