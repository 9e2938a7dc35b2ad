#!/usr/bin/python3
"""Drives quillon-panel's page in headless Chromium against the driver emulator.

Usage: browser_test.py --panel PATH --emulator PATH --out DIR [--axe AXE_MIN_JS]

With --axe (axe-core's axe.min.js; or QUILLON_AXE_JS), axe-core checks the page, its VR
runtime card included, for accessibility violations; without it that check is left out, and
the test says so. Screenshots of each step go to DIR. Exit status 0 when every step passed; otherwise the
failed step is printed, DIR/failure.png shows the page at that moment, and the status is 1.
"""
import argparse
import collections
import json
import os
import queue
import re
import shutil
import subprocess
import sys
import threading
import time
import traceback
import urllib.error
import urllib.request

try:
    from selenium import webdriver
    from selenium.common.exceptions import StaleElementReferenceException, TimeoutException
    from selenium.webdriver.chrome.service import Service
    from selenium.webdriver.common.by import By
    from selenium.webdriver.common.keys import Keys
    from selenium.webdriver.support.ui import WebDriverWait
except ImportError:
    # pyenv and virtualenvs hide Debian's python3-selenium; /usr/bin/python3 has it.
    sys.exit("browser_test.py: selenium is missing: install python3-selenium and run this "
             "with /usr/bin/python3")

# The machine running this may be small and busy: waits are generous, and only a wait that
# runs out is a failure.
WAIT_SECONDS = 20
CHROMIUM = shutil.which("chromium") or "/usr/bin/chromium"
CHROMEDRIVER = shutil.which("chromedriver") or "/usr/bin/chromedriver"


class Failure(Exception):
    pass


class Process:
    """A started program whose output is read all along, so that a full pipe never stalls it."""

    def __init__(self, name, argv):
        self.name = name
        self.argv = argv
        self.tail = collections.deque(maxlen=60)
        self.first_line = queue.Queue()
        self.popen = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                      stderr=subprocess.PIPE, text=True, errors="replace")
        self.threads = [
            threading.Thread(target=self._drain, args=(stream, label, first), daemon=True)
            for stream, label, first in ((self.popen.stdout, "out", True),
                                         (self.popen.stderr, "err", False))
        ]
        for thread in self.threads:
            thread.start()

    def _drain(self, stream, label, first):
        for line in stream:
            if first:
                self.first_line.put(line.rstrip("\n"))
                first = False
            self.tail.append(f"{self.name} {label}: {line.rstrip()}")
        if first:
            self.first_line.put(None)

    def read_first_line(self):
        try:
            line = self.first_line.get(timeout=WAIT_SECONDS)
        except queue.Empty:
            raise Failure(f"{self.name} printed nothing within {WAIT_SECONDS} s")
        if line is None:
            self.popen.wait(timeout=WAIT_SECONDS)
            raise Failure(f"{self.name} ended (status {self.popen.returncode}) "
                          "before printing its address")
        return line

    def stop(self):
        if self.popen.poll() is None:
            self.popen.terminate()
            try:
                self.popen.wait(timeout=WAIT_SECONDS)
            except subprocess.TimeoutExpired:
                self.popen.kill()
                self.popen.wait()
        for thread in self.threads:
            thread.join(timeout=5)
        return self.popen.returncode


class Test:
    def __init__(self, options):
        self.options = options
        self.out = options.out
        self.processes = []
        self.emulator = None
        self.emulator_port = None
        self.panel = None
        self.driver = None
        self.step = "setting up"

    # ----- processes

    def start_emulator(self, port):
        argv = [self.options.emulator, "--port", str(port), "--control", "--training-rate", "200",
                "--training-target", "40",
                # Bursts below the threshold of every sensitivity the test sets: the only
                # triggers are the ones the test fires.
                "--burst-level", "0.2", "-q"]
        process = Process("emulator", argv)
        self.processes.append(process)
        line = process.read_first_line()
        match = re.fullmatch(r"listening on http://127\.0\.0\.1:(\d+)", line)
        if not match:
            raise Failure(f"emulator's first line is not its address: {line!r}")
        self.emulator = process
        self.emulator_port = int(match.group(1))

    def check_emulator_options(self):
        help_text = subprocess.run([self.options.emulator, "--help"], capture_output=True,
                                   text=True, timeout=WAIT_SECONDS).stdout
        for option in ("--port", "--control", "--training-rate", "--training-target",
                       "--burst-level", "--quiet"):
            if option not in help_text:
                raise Failure(f"the emulator has no {option} option")

    def emulator_request(self, method, path, body=None):
        data = None if body is None else json.dumps(body).encode()
        request = urllib.request.Request(f"http://127.0.0.1:{self.emulator_port}{path}",
                                         data=data, method=method,
                                         headers={"Content-Type": "application/json"})
        with urllib.request.urlopen(request, timeout=WAIT_SECONDS) as response:
            return json.loads(response.read())

    def emulator_requests(self, method, path):
        # The log comes in pages: read on from each page's "next" while there is "more".
        log, since = [], 0
        for _ in range(10000):
            page = self.emulator_request("GET", f"/_emulator/requests?since={since}&limit=1000")
            log += page["requests"]
            if not page["more"]:
                break
            since = page["next"]
        return [r for r in log if r["method"] == method and r["path"] == path]

    # ----- page helpers

    def element(self, element_id):
        return self.driver.find_element(By.ID, element_id)

    def text(self, element_id):
        return self.element(element_id).text.strip()

    def wait(self, description, condition, timeout=WAIT_SECONDS):
        def check(_):
            try:
                return condition()
            except StaleElementReferenceException:
                return False

        try:
            return WebDriverWait(self.driver, timeout, poll_frequency=0.1).until(check)
        except TimeoutException:
            raise Failure(f"timed out after {timeout} s waiting for {description}")

    def shot(self, name, element_id=None):
        if element_id:
            self.driver.execute_script("arguments[0].scrollIntoView({block: 'center'})",
                                       self.element(element_id))
        self.driver.save_screenshot(os.path.join(self.out, name))

    def newest_point(self):
        """The time of the chart's newest reading: it moves while the count, once the
        chart's window is full, may not."""
        newest = self.element("point-count").get_attribute("data-newest")
        return int(float(newest)) if newest else 0

    def count(self, element_id):
        try:
            return int(self.text(element_id))
        except ValueError:
            return -1

    def set_field(self, key, value):
        field = self.driver.find_element(By.NAME, key)
        field.clear()
        field.send_keys(value)

    def expect_refused(self, address, headers):
        try:
            urllib.request.urlopen(urllib.request.Request(address, headers=headers),
                                   timeout=WAIT_SECONDS)
            raise Failure(f"{address} with {list(headers)} was answered")
        except urllib.error.HTTPError as error:
            if error.code != 401:
                raise Failure(f"{address} with {list(headers)}: HTTP {error.code}, not 401")
            body = json.loads(error.read())
            if body.get("error") != "unauthorized":
                raise Failure(f"{address} with {list(headers)}: body {body}")

    def restore_settings(self, document):
        """Puts the service's settings back and waits for the form to have read them: a reload
        answered later would overwrite whatever is typed next."""
        self.emulator_request("PUT", "/settings", document)
        self.element("reload-settings").click()
        self.wait("the settings restored",
                  lambda: self.text("settings-message") == "Loaded from the service."
                  and self.field_value("detection.minDurationMs")
                  == str(document["detection"]["minDurationMs"]))

    def field_value(self, key):
        return self.driver.find_element(By.NAME, key).get_attribute("value")

    # ----- steps

    def run(self):
        os.makedirs(self.out, exist_ok=True)
        self.check_emulator_options()
        self.start_emulator(0)
        panel = Process("panel", [self.options.panel, "--port", "0", "--ports",
                                  f"{self.emulator_port}-{self.emulator_port}"])
        self.processes.append(panel)
        self.panel = panel
        line = panel.read_first_line()
        match = re.fullmatch(r"panel on ((http://127\.0\.0\.1:\d+)/\?token=\S+)", line)
        if not match:
            raise Failure(f"panel's first line is not its address: {line!r}")
        url, base = match.group(1), match.group(2)

        self.step = "request without the session"
        self.expect_refused(f"{base}/api/status", {})

        self.start_browser()
        self.step = "page without the token"
        self.driver.get(f"{base}/")
        self.wait("the notice to open the printed address",
                  lambda: "open the address the panel printed" in self.text("panel-problem"))
        # Nothing has been read: nothing is shown as known, and nothing can be asked.
        unknown = {key: self.text(key) for key in ("last-trigger", "last-error", "detection-state")}
        if set(unknown.values()) != {"not known"}:
            raise Failure(f"values shown as known before any read: {unknown}")
        for button in ("test-trigger", "clear-error", "save-settings", "training-start"):
            if self.element(button).is_enabled():
                raise Failure(f"{button} is enabled with no service known")
        if self.text("devices") != "not known":
            raise Failure(f"devices shown before any read: {self.text('devices')!r}")
        # Settings never read are not shown as values: no empty field, no clear checkbox.
        checkbox = self.element("setting-steamvr.dashboardClickEnabled")
        if (not self.element("settings-unknown").is_displayed()
                or "not known" not in self.text("settings-unknown").lower()
                or checkbox.is_enabled()
                or not self.driver.execute_script("return arguments[0].indeterminate", checkbox)
                or self.element("setting-detection.cooldownMs").is_enabled()):
            raise Failure("settings never read are shown as values")
        self.step = "connected"
        self.driver.get(url)
        self.wait("the redirect to /", lambda: self.driver.current_url == f"{base}/")
        # Reading the log empties it: the refusals of the page without the token are not
        # counted at the end. Read once that page is gone, since its requests on their own
        # schedules may be refused until the moment it is left.
        unexpected = [entry["message"] for entry in self.driver.get_log("browser")
                      if entry["level"] == "SEVERE" and "status of 401" not in entry["message"]]
        if unexpected:
            raise Failure("errors in the browser console:\n  " + "\n  ".join(unexpected))
        self.wait("the status to say connected",
                  lambda: self.element("status").get_attribute("data-connection") == "connected")
        self.wait(f"the port {self.emulator_port}",
                  lambda: self.text("port") == str(self.emulator_port))
        self.wait("the default device in the list", lambda: "mic-usb-1" in self.text("devices"))
        self.wait("the detection state", lambda: self.text("detection-state") == "listening")
        self.wait("the settings shown as read",
                  lambda: not self.element("settings-unknown").is_displayed()
                  and self.element("setting-steamvr.dashboardClickEnabled").is_enabled()
                  and not self.driver.execute_script(
                      "return arguments[0].indeterminate",
                      self.element("setting-steamvr.dashboardClickEnabled")))
        self.shot("01-connected.png", "service-title")

        self.step = "VR runtime"
        # No runtime here (the stand-in's default): the card says so, the page works all the
        # same, and Try now asks for an attempt.
        self.wait("the VR runtime card to say not installed",
                  lambda: self.element("vr-status").get_attribute("data-vr") == "not installed"
                  and self.text("vr-status").startswith("Not installed"))
        self.wait("the reason and the age",
                  lambda: self.text("vr-reason") not in ("", "—", "none")
                  and self.text("vr-since").endswith(" ago"))
        card = self.driver.execute_script(
            "return document.getElementById('vr-title').parentElement.getBoundingClientRect()"
            ".height")
        retry = self.element("vr-retry")
        if not retry.is_enabled():
            raise Failure("Try now is disabled while the VR runtime is not connected")
        retry.click()
        self.wait("the attempt asked for",
                  lambda: "Attempt asked for" in self.text("vr-message"))
        self.wait("the card still says not installed",
                  lambda: self.element("vr-status").get_attribute("data-vr") == "not installed")
        after = self.driver.execute_script(
            "return document.getElementById('vr-title').parentElement.getBoundingClientRect()"
            ".height")
        if abs(after - card) > 1:
            raise Failure(f"the VR runtime card changed height: {card} px, then {after} px")
        self.shot("01-vr-runtime.png", "vr-title")
        self.check_accessibility()

        self.step = "devices read again after a failed read"
        for fault, said in (("GET /devices=503", "/devices"),
                            ("GET /devices=500", "answered an error (HTTP 500)")):
            self.emulator_request("POST", "/_emulator/faults", {"fault": fault})
            # The page reads them again when it gets the focus (and now and then).
            self.driver.execute_script("window.dispatchEvent(new Event('focus'));")
            self.wait(f"the failed read said for {fault}",
                      lambda: said in self.text("service-message"))
            self.emulator_request("DELETE", "/_emulator/faults")
            self.driver.execute_script("window.dispatchEvent(new Event('focus'));")
            self.wait("the sentence gone once the devices are read",
                      lambda: self.text("service-message") == ""
                      and "mic-usb-1" in self.text("devices"))

        self.step = "session"
        # The page holds the session secret; the ticket cookie that brought it is spent and
        # gone, so pages on other ports of this host receive nothing with their requests.
        session = self.driver.execute_script(
            "return sessionStorage.getItem('quillon-panel-session')")
        if not session:
            raise Failure("the page holds no session secret")
        left = [c["name"] for c in self.driver.get_cookies() if c["name"].startswith("quillon-")]
        if left:
            raise Failure(f"cookies left after the ticket was traded: {left}")
        token = url.rsplit("=", 1)[1]
        port = base.rsplit(":", 1)[1]
        self.expect_refused(f"{base}/api/status", {"Cookie": f"quillon-panel-{port}={token}"})
        with urllib.request.urlopen(urllib.request.Request(
                f"{base}/api/status", headers={"X-Quillon-Session": session}),
                timeout=WAIT_SECONDS) as answer:
            if json.loads(answer.read()).get("connection") != "connected":
                raise Failure("/api/status with the session secret")
        # A reload keeps the session: the tab's storage outlives the page.
        self.driver.refresh()
        self.wait("the status to say connected after a reload",
                  lambda: self.element("status").get_attribute("data-connection") == "connected")

        self.step = "level graph"
        self.wait("level points", lambda: self.count("point-count") > 0)
        first = self.count("point-count")
        self.wait("more level points", lambda: self.count("point-count") >= first + 5)
        self.wait("the graph drawn",
                  lambda: self.driver.find_elements(By.CSS_SELECTOR, "#chart canvas"))
        self.wait("the level readout", lambda: self.text("level-now").endswith("dBFS"))
        self.wait("the threshold readout",
                  lambda: self.text("threshold-now").startswith("-10.5 dBFS"))
        self.shot("02-level.png", "level-title")

        self.step = "test trigger"
        if self.count("trigger-count") != 0:
            raise Failure(f"trigger marks before any trigger: {self.text('trigger-count')}")
        # The keyboard reaches the button in order: Clear error, then Test trigger.
        self.driver.execute_script("arguments[0].focus()", self.element("clear-error"))
        self.driver.switch_to.active_element.send_keys(Keys.TAB)
        if self.driver.switch_to.active_element.get_attribute("id") != "test-trigger":
            raise Failure("Tab from Clear error does not reach Test trigger")
        self.driver.switch_to.active_element.send_keys(Keys.ENTER)
        self.wait("a trigger mark", lambda: self.count("trigger-count") >= 1)
        self.wait("the last trigger time", lambda: self.text("last-trigger") != "never")
        if self.emulator_request("GET", "/state")["last_trigger_at"] is None:
            raise Failure("the emulator has no trigger")
        self.shot("03-trigger.png", "level-title")
        # A report of a done action does not stay for ever.
        self.wait("'Test trigger sent.' to clear",
                  lambda: "Test trigger sent" not in self.text("service-message"))

        self.step = "audio device lost"
        self.emulator_request("POST", "/_emulator/device-lost", {"lost": True})
        self.wait("the banner to say the audio device is lost",
                  lambda: self.element("status").get_attribute("data-audio") == "lost"
                  and "audio device is lost" in self.text("status"))
        self.shot("03-audio-lost.png", "service-title")
        self.element("training-start").click()
        self.wait("the training refused for the lost device",
                  lambda: "audio device is lost" in self.text("training-message")
                  and "busy" not in self.text("training-message"))
        self.emulator_request("POST", "/_emulator/device-lost", {"lost": False})
        self.wait("the banner to say connected again",
                  lambda: self.element("status").get_attribute("data-audio") == "ok"
                  and "audio device" not in self.text("status"))
        self.wait("the refusal gone with the lost device",
                  lambda: self.text("training-message") == "")

        self.step = "state unreadable"
        # The service answers, but its state cannot be read: the banner names that read.
        self.emulator_request("POST", "/_emulator/faults", {"fault": "GET /state=503"})
        self.wait("the banner to name the state as unreadable",
                  lambda: self.element("status").get_attribute("data-connection") == "degraded"
                  and "cannot read: state" in self.text("status"))
        self.wait("the service's facts marked as not current",
                  lambda: "stale" in self.element("service-facts").get_attribute("class"))
        self.shot("03-degraded.png", "service-title")
        self.emulator_request("DELETE", "/_emulator/faults")
        self.wait("the banner to say connected again",
                  lambda: self.element("status").get_attribute("data-connection") == "connected"
                  and "cannot read" not in self.text("status"))

        self.step = "settings rejected"
        before = self.emulator_request("GET", "/settings")
        self.wait("the settings form filled", lambda: self.field_value("detection.fftSize") == str(
            before["detection"]["fftSize"]))
        # A value of the wrong type is refused by the page itself: nothing reaches the service.
        self.emulator_request("DELETE", "/_emulator/requests")
        self.set_field("audio.bufferSizeMs", "2.5")
        self.element("save-settings").click()
        self.wait("the page's own type error",
                  lambda: "whole number" in self.text("error-audio.bufferSizeMs"))
        if self.emulator_requests("PUT", "/settings"):
            raise Failure("a form with a fraction for an integer was sent")
        self.set_field("audio.bufferSizeMs", str(before["audio"]["bufferSizeMs"]))
        self.set_field("detection.fftSize", "1000")
        self.element("save-settings").click()
        self.wait("the service's reason beside detection.fftSize",
                  lambda: "must be a power of two" in self.text("error-detection.fftSize"))
        if self.text("error-audio.bufferSizeMs"):
            raise Failure(f"an error beside another field: {self.text('error-audio.bufferSizeMs')}")
        expected = {"detection.fftSize": "1000",
                    "audio.bufferSizeMs": str(before["audio"]["bufferSizeMs"]),
                    "detection.sensitivity": str(before["detection"]["sensitivity"])}
        shown = {key: self.field_value(key) for key in expected}
        if shown != expected:
            raise Failure(f"the failed save changed the form: {shown}")
        if not self.emulator_requests("PUT", "/settings"):
            raise Failure("the settings were never sent to the service")
        after = self.emulator_request("GET", "/settings")
        if after != before:
            raise Failure(f"a rejected save changed the service's settings: {before} -> {after}")
        self.shot("04-settings-rejected.png", "setting-detection.fftSize")
        self.element("reload-settings").click()
        self.wait("Reload to bring back the service's value",
                  lambda: self.field_value("detection.fftSize")
                  == str(before["detection"]["fftSize"])
                  and not self.text("error-detection.fftSize"))

        # A text a text input cannot show (a line break) survives a save of another field.
        binding = "/actions/main/in/a\n/actions/main/in/b"
        document = json.loads(json.dumps(before))
        document["steamvr"]["customActionBinding"] = binding
        self.emulator_request("PUT", "/settings", document)
        self.element("reload-settings").click()
        self.wait("the reloaded binding", lambda: self.field_value(
            "steamvr.customActionBinding") == binding.replace("\n", ""))
        self.set_field("detection.minDurationMs", "301")
        self.element("save-settings").click()
        self.wait("the saved change",
                  lambda: self.emulator_request("GET", "/settings")["detection"]["minDurationMs"]
                  == 301)
        kept = self.emulator_request("GET", "/settings")["steamvr"]["customActionBinding"]
        if kept != binding:
            raise Failure(f"saving another field rewrote the binding: {kept!r}")
        self.emulator_request("PUT", "/settings", before)
        self.element("reload-settings").click()
        self.wait("the settings restored",
                  lambda: self.field_value("detection.minDurationMs")
                  == str(before["detection"]["minDurationMs"]))

        self.step = "settings changed by another client"
        for choice, edit, theirs in (("settings-keep-theirs", 310, 420),
                                     ("settings-overwrite", 311, 430)):
            self.wait("the form in step with the service", lambda: self.field_value(
                "detection.minDurationMs") == str(self.emulator_request(
                    "GET", "/settings")["detection"]["minDurationMs"]))
            self.set_field("detection.minDurationMs", str(edit))
            document = self.emulator_request("GET", "/settings")
            document["detection"]["minDurationMs"] = theirs
            self.emulator_request("PUT", "/settings", document)
            self.element("save-settings").click()
            self.wait("the conflict naming the field and both values",
                      lambda: self.element("settings-conflict").is_displayed()
                      and "Minimum duration" in self.text("settings-conflict-text")
                      and f"yours {edit}" in self.text("settings-conflict-text")
                      and f"the service's {theirs}" in self.text("settings-conflict-text"))
            held = self.emulator_request("GET", "/settings")["detection"]["minDurationMs"]
            if held != theirs:
                raise Failure(f"the conflicting save was written: {held}, not {theirs}")
            self.shot(f"04-conflict-{choice}.png", "settings-conflict")
            self.element(choice).click()
            kept = theirs if choice == "settings-keep-theirs" else edit
            self.wait(f"{choice} to leave {kept} at the service and in the form",
                      lambda: not self.element("settings-conflict").is_displayed()
                      and self.field_value("detection.minDurationMs") == str(kept)
                      and self.emulator_request("GET", "/settings")["detection"]
                      ["minDurationMs"] == kept)
        self.restore_settings(before)

        self.step = "overwrite only against the values the conflict showed"
        self.set_field("detection.minDurationMs", "312")
        document = self.emulator_request("GET", "/settings")
        document["detection"]["minDurationMs"] = 440
        self.emulator_request("PUT", "/settings", document)
        self.element("save-settings").click()
        self.wait("the conflict with the service's 440",
                  lambda: self.element("settings-conflict").is_displayed()
                  and "the service's 440" in self.text("settings-conflict-text"))
        # Another client moves the value again while the conflict is on view.
        document["detection"]["minDurationMs"] = 450
        self.emulator_request("PUT", "/settings", document)
        self.element("settings-overwrite").click()
        self.wait("a new conflict naming the service's 450",
                  lambda: self.element("settings-conflict").is_displayed()
                  and "the service's 450" in self.text("settings-conflict-text"))
        held = self.emulator_request("GET", "/settings")["detection"]["minDurationMs"]
        if held != 450:
            raise Failure(f"Overwrite replaced a value the conflict never showed: {held}")
        self.element("settings-overwrite").click()
        self.wait("Overwrite against the value shown to write 312",
                  lambda: not self.element("settings-conflict").is_displayed()
                  and self.emulator_request("GET", "/settings")["detection"]
                  ["minDurationMs"] == 312)
        self.restore_settings(before)

        self.step = "an edit typed while a save is under way"
        self.set_field("detection.cooldownMs", "377")
        # Typed in the same turn of the page's script as the click: after the save's request
        # has left and before any answer can be taken in, however fast the service is.
        self.driver.execute_script(
            "document.getElementById('save-settings').click();"
            "const input = document.getElementsByName('detection.minDurationMs')[0];"
            "input.value = '1234';"
            "input.dispatchEvent(new Event('input', {bubbles: true}));")
        self.wait("the save's answer", lambda: self.text("settings-message") != "Saving…")
        service = self.emulator_request("GET", "/settings")["detection"]
        if service["cooldownMs"] != 377 or service["minDurationMs"] == 1234:
            raise Failure(f"the save wrote the wrong fields: {service}")
        if self.field_value("detection.minDurationMs") != "1234":
            raise Failure("the edit typed during the save was thrown away: "
                          f"{self.field_value('detection.minDurationMs')!r}")
        if self.text("settings-message") == "Saved.":
            raise Failure("the page says Saved. with an edit not saved")
        self.element("save-settings").click()
        self.wait("the later edit saved in turn",
                  lambda: self.emulator_request("GET", "/settings")["detection"]
                  ["minDurationMs"] == 1234 and self.text("settings-message") == "Saved.")
        self.restore_settings(before)

        self.step = "a save that failed, then the settings read again"
        self.emulator_request("POST", "/_emulator/faults", {"fault": "GET /settings=503"})
        self.set_field("detection.cooldownMs", "388")
        self.element("save-settings").click()
        self.wait("the failed save said",
                  lambda: self.text("settings-message").startswith("Not saved:"))
        self.emulator_request("DELETE", "/_emulator/faults")
        # The client reads the settings again on its own period (5 s).
        self.wait("the sentence gone once the settings are read",
                  lambda: self.text("settings-message") == "")
        self.restore_settings(before)

        self.step = "training"
        self.element("training-start").click()
        self.wait("the training to be ready", lambda: self.text("training-state") == "ready")
        self.wait("all samples counted", lambda: self.text("training-samples") == "40 / 40")
        self.wait("the preview", lambda: self.element("training-preview").is_displayed())
        self.wait("the preview's sensitivity", lambda: self.text("preview-sensitivity") == "0.70")
        slider = self.element("training-sensitivity")
        # Five steps in one go: the page waits for the slider to rest before it asks.
        slider.send_keys(Keys.ARROW_LEFT * 5)
        self.wait("the recomputed preview at 0.65",
                  lambda: self.text("preview-sensitivity") == "0.65")
        self.shot("05-training-preview.png", "training-title")
        recomputes = self.emulator_requests("POST", "/training/recompute")
        if not recomputes or len(recomputes) >= 5:
            raise Failure(f"{len(recomputes)} recompute requests for five quick slider steps")
        # An edit of another field, saved the moment Finalize is pressed: the save must not
        # write back the sensitivity the form showed before the finalize.
        self.set_field("detection.cooldownMs", "350")
        self.driver.execute_script("document.getElementById('training-finalize').click();"
                                   "document.getElementById('save-settings').click();")
        self.wait("the form showing the trained sensitivity",
                  lambda: self.field_value("detection.sensitivity") == "0.65")
        self.wait("Save usable again", lambda: self.element("save-settings").is_enabled())
        if self.emulator_request("GET", "/settings")["detection"]["cooldownMs"] != 350:
            self.element("save-settings").click()
        self.wait("the edited cooldown saved",
                  lambda: self.emulator_request("GET", "/settings")["detection"]["cooldownMs"]
                  == 350)
        self.wait("the finalize message",
                  lambda: "finalized: sensitivity 0.65" in self.text("training-message"))
        self.wait("the training to leave ready",
                  lambda: self.text("training-state") not in ("ready", "collecting"))
        sensitivity = self.emulator_request("GET", "/settings")["detection"]["sensitivity"]
        # The service may hold it in single precision.
        if abs(sensitivity - 0.65) > 1e-6:
            raise Failure(f"finalize applied sensitivity {sensitivity}, not 0.65")
        self.wait("the form showing the new sensitivity",
                  lambda: self.field_value("detection.sensitivity") == "0.65")
        self.wait("the threshold line following it",
                  lambda: self.text("threshold-now").startswith("-9.1 dBFS"))
        self.shot("05-training.png", "training-title")

        self.step = "service gone"
        port = self.emulator_port
        status = self.emulator.stop()
        if status != 0:
            raise Failure(f"the emulator ended with status {status} on SIGTERM")
        self.wait("the status to say not found", lambda: "not found" in self.text("status"))
        self.wait("the retrying notice", lambda: "Retrying" in self.text("status"))
        self.wait("the actions that need the service disabled",
                  lambda: not self.element("test-trigger").is_enabled()
                  and not self.element("save-settings").is_enabled())
        self.driver.execute_script("document.getElementById('test-trigger').click()")
        self.shot("06-service-gone.png", "service-title")

        self.step = "recovered"
        self.restart_emulator(port)
        self.wait("the status to say connected again",
                  lambda: self.element("status").get_attribute("data-connection") == "connected")
        self.wait(f"the port {port} again", lambda: self.text("port") == str(port))
        # A new emulator starts from its defaults: the page has fetched them again.
        self.wait("the settings fetched again",
                  lambda: self.field_value("detection.sensitivity") == "0.7")
        resumed = self.newest_point()
        self.wait("level points again", lambda: self.newest_point() > resumed
                  and self.text("level-now").endswith("dBFS"))
        self.shot("07-recovered.png", "service-title")
        self.wait("no 'not connected' text left on the page", lambda: "not connected" not in
                  self.driver.find_element(By.TAG_NAME, "body").text)
        self.wait("the facts current again",
                  lambda: "stale" not in self.element("service-facts").get_attribute("class"))

        self.step = "narrow"
        self.driver.set_window_size(360, 800)
        self.wait("the narrow viewport",
                  lambda: self.driver.execute_script("return window.innerWidth") <= 360)
        widths = self.driver.execute_script(
            "return [document.documentElement.scrollWidth, document.documentElement.clientWidth]")
        if widths[0] > widths[1]:
            raise Failure(f"horizontal scroll at 360 px: scrollWidth {widths[0]} > "
                          f"clientWidth {widths[1]}")
        self.shot("08-narrow.png", "service-title")

        self.step = "wide"
        self.driver.set_window_size(1920, 1080)
        self.wait("the wide viewport",
                  lambda: self.driver.execute_script("return window.innerWidth") > 1800)
        tops = self.driver.execute_script(
            "return ['service-title', 'level-title', 'settings-title', 'training-title',"
            " 'devices-title'].map((id) =>"
            " Math.round(document.getElementById(id).getBoundingClientRect().top))")
        if len(set(tops[2:])) != 1 or tops[0] != tops[1]:
            raise Failure(f"the cards are not side by side at 1920 px: title tops {tops}")
        self.shot("09-wide.png", "service-title")

        self.step = "browser console"
        problems = [entry["message"] for entry in self.driver.get_log("browser")
                    if entry["level"] == "SEVERE" and not self.expected_console(entry["message"])]
        if problems:
            raise Failure("errors in the browser console:\n  " + "\n  ".join(problems))

        self.step = "panel stopped"
        status = self.panel.stop()
        if status != 0:
            raise Failure(f"the panel ended with status {status} on SIGTERM")
        self.wait("the page to say the panel has stopped",
                  lambda: self.element("status").get_attribute("data-connection") == "stopped"
                  and "run quillon-panel again" in self.text("status"))
        if self.element("test-trigger").is_enabled():
            raise Failure("Test trigger is enabled with the panel stopped")
        if self.element("vr-retry").is_enabled():
            raise Failure("Try now is enabled with the panel stopped")
        if "stale" not in self.element("vr-facts").get_attribute("class"):
            raise Failure("the VR runtime's facts are shown as current with the panel stopped")
        self.shot("10-panel-stopped.png", "service-title")

    def check_accessibility(self):
        axe = self.options.axe or os.environ.get("QUILLON_AXE_JS", "")
        if not axe:
            print("browser_test.py: no accessibility check: give --axe axe.min.js "
                  "(axe-core) or set QUILLON_AXE_JS")
            return
        with open(axe, encoding="utf-8") as source:
            self.driver.execute_script(source.read())
        found = self.driver.execute_async_script(
            "const done = arguments[arguments.length - 1];"
            "axe.run(document).then((r) => done(r.violations.map((v) =>"
            " `${v.id}: ${v.nodes.map((n) => n.target.join(' ')).join(', ')}`)),"
            " (e) => done([`axe failed: ${e}`]));")
        if found:
            raise Failure("accessibility violations:\n  " + "\n  ".join(found))

    @staticmethod
    def expected_console(message):
        # The rejected save is provoked on purpose, and Chromium logs every answer of 400 and
        # above as a failed resource; any other failed request is a fault.
        # The page also reads devices, health, the state and the training on its own schedule
        # (and at once when the connection changes), which on a slow machine may fall in the
        # outages the steps provoke (a stopped emulator, GET /state failing).
        return any(f"/api/settings - Failed to load resource: the server responded with a "
                   f"status of {status}" in message for status in (400, 409, 503)) or (
            "/api/training/start - Failed to load resource: the server responded with a "
            "status of 503" in message) or any(
            f"/api/{name} - Failed to load resource: the server responded with a status of "
            f"{status}" in message for name in ("health", "devices", "state", "training")
            for status in (502, 503, 504))

    def restart_emulator(self, port):
        # The port was just released; a few tries cover a slow release on a busy machine.
        for attempt in range(5):
            try:
                self.start_emulator(port)
                return
            except Failure:
                if attempt == 4:
                    raise
                time.sleep(1)

    def start_browser(self):
        options = webdriver.ChromeOptions()
        options.binary_location = CHROMIUM
        for argument in ("--headless=new", "--no-sandbox", "--disable-dev-shm-usage",
                         "--disable-gpu", "--window-size=1280,900", "--no-first-run",
                         "--disable-extensions"):
            options.add_argument(argument)
        options.set_capability("goog:loggingPrefs", {"browser": "ALL"})
        self.driver = webdriver.Chrome(service=Service(executable_path=CHROMEDRIVER),
                                       options=options)

    def report_failure(self, message):
        print(f"FAILED at step {self.step}: {message}", file=sys.stderr)
        if self.driver:
            try:
                self.shot("failure.png")
                print(f"screenshot: {os.path.join(self.out, 'failure.png')}", file=sys.stderr)
                for entry in self.driver.get_log("browser"):
                    print(f"browser {entry['level']}: {entry['message']}", file=sys.stderr)
            except Exception as error:  # the browser itself may be what failed
                print(f"no screenshot: {error}", file=sys.stderr)
        for process in self.processes:
            for line in process.tail:
                print(line, file=sys.stderr)

    def close(self):
        if self.driver:
            try:
                self.driver.quit()
            except Exception:
                pass
        for process in self.processes:
            process.stop()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--panel", required=True, help="path of quillon-panel")
    parser.add_argument("--emulator", required=True, help="path of quillon-driver-emulator")
    parser.add_argument("--out", required=True, help="folder for the screenshots")
    parser.add_argument("--axe", default="", help="axe-core's axe.min.js, for the "
                        "accessibility check (default: QUILLON_AXE_JS; none: no check)")
    test = Test(parser.parse_args())
    try:
        test.run()
    except Failure as failure:
        test.report_failure(str(failure))
        return 1
    except Exception:
        test.report_failure(traceback.format_exc())
        return 1
    finally:
        test.close()
    print("browser test passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
